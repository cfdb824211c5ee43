// BM25 weighting of one search: the part of a page's score one query term
// gives, and beside it the most that term can give any page of the search,
// which lets the ranking skip pages that cannot reach the held results.
//
// A page's part for a term with frequency tf is
//   idf * tf * (k1 + 1) / (tf + k1 * (1 - b + b * length / avgLength)) * weight
// and falls as the page grows, so the bound of a frequency is the same
// expression at the shortest non-empty page of the searched segments.
//
// Thread safety: immutable after construction; plain values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

class Bm25 {
 public:
  // One scored term: its inverse document frequency, its field weight and
  // the bounds of the small frequencies, computed once per search.
  struct Term {
    double idf = 0;
    double weight = 1;
    static constexpr uint16_t kTabled = 32;
    std::array<double, kTabled> bounds{};
  };

  // `minDocLength`: the smallest non-zero token count of the searched pages
  // (at least 1).
  Bm25(double k1, double b, double avgDocLength, size_t minDocLength)
      : k1_(k1),
        b_(b),
        avgDocLength_(avgDocLength),
        minNorm_(avgDocLength > 0 ? k1 * (1 - b + b * static_cast<double>(minDocLength) / avgDocLength)
                                  : k1 * (1 - b)) {}

  // A term found in `df` of the `totalDocs` searched pages, in a field of
  // weight `weight`.
  Term term(double df, int32_t totalDocs, double weight) const {
    Term t;
    t.idf = idf(df, totalDocs);
    t.weight = weight;
    for (uint16_t tf = 0; tf < Term::kTabled; ++tf) t.bounds[tf] = part(t, tf, minNorm_);
    return t;
  }

  static double idf(double df, int32_t totalDocs);

  // The length part of the denominator for a page of `docLength` tokens
  // (`docLength` > 0), shared by every term of the page.
  double lengthNorm(size_t docLength) const {
    return k1_ * (1 - b_ + b_ * static_cast<double>(docLength) / avgDocLength_);
  }

  // The term's part of the score of a page with this frequency and norm.
  double score(const Term& t, uint16_t tf, double norm) const { return part(t, tf, norm); }

  // The largest part the term can give a page with this frequency.
  double upperBound(const Term& t, uint16_t tf) const {
    return tf < Term::kTabled ? t.bounds[tf] : part(t, tf, minNorm_);
  }

 private:
  double part(const Term& t, uint16_t tf, double norm) const {
    const double f = tf;
    return t.idf * (f * (k1_ + 1)) / (f + norm) * t.weight;
  }

  double k1_;
  double b_;
  double avgDocLength_;
  double minNorm_;
};
