// getDocText and readOffloadedText are implemented with the text codec.
#include "text_search/document.h"
