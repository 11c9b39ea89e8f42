// The records that keep passes, as single-pass selection asks for them.
//
// Records are numbered 0 to n - 1; -1 stands for the image start and n for
// its end, both always kept. Selection asks, for a record s, for the nearest
// kept record at or below it and the nearest kept record above that one (the
// runs of empty slots around s lie between them), and marks records kept one
// by one, never unmarking one.
//
// One link per record, in one array: a kept record links up to the next kept
// record; any other record x links down, to x with its lowest set bit
// cleared at first, so that a walk down reaches the nearest kept record in
// about log2(n) steps. Keeping s relinks the records whose walks would pass
// over it: those on its update path, s + 1 upwards by their lowest set bit,
// up to the next kept record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <vector>

#include "support/status.h"

namespace Halvern {

// `Link` holds every record index from -1 to n + 1 (int32_t for images of
// fewer than INT32_MAX - 2 records, else int64_t).
template <typename Link>
class HVKeptRecordLinks {
 public:
  // n records, none kept. HV_STATUS_OX3_OUT_OF_MEMORY when the array cannot
  // be had.
  HV_MUST_USE HVStatus reset(int64_t n) {
    n_ = n;
    try {
      links_.assign(static_cast<size_t>(n) + 2, Link{});
    } catch (const std::bad_alloc&) {
      return HV_STATUS_OX3_OUT_OF_MEMORY;
    } catch (const std::length_error&) {
      return HV_STATUS_OX3_OUT_OF_MEMORY;
    }
    link(-1) = static_cast<Link>(n);
    if (n > 0) link(0) = -1;
    for (int64_t c = 1; c < n; ++c) link(c) = static_cast<Link>(c & (c - 1));
    link(n) = static_cast<Link>(n + 1);
    return HV_STATUS_SUCCESS;
  }

  int64_t recordCount() const { return n_; }
  size_t bytes() const { return links_.size() * sizeof(Link); }

  // The nearest kept record at or below s (0 <= s < n); -1 when none.
  int64_t keptAtOrBelow(int64_t s) const {
    int64_t x = s;
    while (at(x) < x) x = at(x);
    return x;
  }
  // The nearest kept record above the kept record p (-1 <= p < n); n when
  // none.
  int64_t keptAbove(int64_t p) const { return at(p); }

  // Marks s kept; p and q are its nearest kept records below and above
  // (keptAtOrBelow(s) < s and keptAbove of it).
  void keep(int64_t s, int64_t p, int64_t q) {
    link(p) = static_cast<Link>(s);
    link(s) = static_cast<Link>(q);
    for (int64_t y = s + 1; y < q; y += y & -y) link(y) = static_cast<Link>(s);
  }

 private:
  // link(x) lives at links_[x + 1], for x = -1 .. n.
  Link& link(int64_t x) { return links_[static_cast<size_t>(x + 1)]; }
  int64_t at(int64_t x) const { return links_[static_cast<size_t>(x + 1)]; }

  int64_t n_ = 0;
  std::vector<Link> links_;
};

}  // namespace Halvern
