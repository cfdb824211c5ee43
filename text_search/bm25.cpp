/*
 * Computes the BM25 inverse document frequency that Bm25::term stores per query term.
 */
#include "text_search/bm25.h"

#include <cmath>

double Bm25::idf(double df, int32_t totalDocs) {
  return std::log(1.0 + (static_cast<double>(totalDocs) - df + 0.5) / (df + 0.5));
}
