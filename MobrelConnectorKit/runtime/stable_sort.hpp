// A stable sort of a vector that does not go through std::stable_sort.
//
// The C++ library of this platform (libstdc++ 12) builds std::stable_sort's scratch space on
// std::get_temporary_buffer, deprecated since C++17, and clang reports that at every call site
// (the precompiled headers keep the library's own silencing from applying). This gives the same
// order: elements that compare equal keep the order they had.
#pragma once

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <utility>
#include <vector>

namespace mobrel::kit {

// Sorts `items` by `less` (a strict weak order); equal elements keep their relative order.
template <class T, class Allocator, class Less>
void stableSort(std::vector<T, Allocator>& items, Less less) {
  std::vector<std::size_t> order(items.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // The position breaks ties, which makes the order total and so the unstable sort stable.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (less(items[a], items[b])) return true;
    if (less(items[b], items[a])) return false;
    return a < b;
  });
  std::vector<T, Allocator> sorted(items.get_allocator());
  sorted.reserve(items.size());
  for (const auto index : order) sorted.push_back(std::move(items[index]));
  items = std::move(sorted);
}

}  // namespace mobrel::kit
