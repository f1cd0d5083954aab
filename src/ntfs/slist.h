// The owning list the NTFS objects keep their collections in: appended at the
// tail, walked with First/Next or a range-for, items deleted with the list.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace tavrin {

template <typename T>
class CSList {
 public:
  CSList() = default;
  CSList(const CSList&) = delete;
  CSList& operator=(const CSList&) = delete;
  virtual ~CSList() = default;

  void Append(std::unique_ptr<T> item) { m_items.push_back(std::move(item)); }
  T* First() {
    m_current = 0;
    return m_items.empty() ? nullptr : m_items.front().get();
  }
  T* Next() {
    if (m_current < m_items.size()) ++m_current;
    return m_current < m_items.size() ? m_items[m_current].get() : nullptr;
  }
  // Deletes every item, last first (later items may point into earlier ones).
  void RemoveAll() {
    while (!m_items.empty()) m_items.pop_back();
    m_current = 0;
  }
  // Moves every item of other to the end of this list; other ends empty.
  void TakeAll(CSList& other) {
    for (auto& item : other.m_items) m_items.push_back(std::move(item));
    other.m_items.clear();
    other.m_current = 0;
  }
  int Count() const { return static_cast<int>(m_items.size()); }

  // Range-for over the items, leaving the First/Next cursor alone.
  struct Iter {
    typename std::vector<std::unique_ptr<T>>::const_iterator it;
    T* operator*() const { return it->get(); }
    Iter& operator++() {
      ++it;
      return *this;
    }
    bool operator!=(const Iter& o) const { return it != o.it; }
  };
  Iter begin() const { return Iter{m_items.begin()}; }
  Iter end() const { return Iter{m_items.end()}; }

 private:
  std::vector<std::unique_ptr<T>> m_items;
  size_t m_current = 0;
};

}  // namespace tavrin
