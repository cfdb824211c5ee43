#include "semantic/embedding_package.h"

void prepare_embedding_package() {}
