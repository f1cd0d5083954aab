// The owning singly linked list the NTFS objects keep their collections in:
// appended at the tail, walked with First/Next, items deleted with the list.
#pragma once

#include <cstdint>

namespace tavrin {

template <typename T>
class CSList {
 public:
  CSList() = default;
  CSList(const CSList&) = delete;
  CSList& operator=(const CSList&) = delete;
  virtual ~CSList() { RemoveAll(); }

  void Append(T* item) {
    Node* n = new Node{nullptr, item};
    if (m_tail) m_tail->next = n; else m_head = n;
    m_tail = n;
    ++m_count;
  }
  T* First() {
    m_current = m_head;
    return m_current ? m_current->data : nullptr;
  }
  T* Next() {
    if (m_current) m_current = m_current->next;
    return m_current ? m_current->data : nullptr;
  }
  // Frees every node and deletes every item.
  void RemoveAll() {
    Clear(true);
  }
  // Moves every item of other to the end of this list; other ends empty.
  void TakeAll(CSList& other) {
    for (Node* n = other.m_head; n; n = n->next) Append(n->data);
    other.Clear(false);
  }
  int Count() const { return m_count; }

  // Range-for support that leaves the First/Next cursor alone.
  struct Node {
    Node* next;
    T* data;
  };
  struct Iter {
    Node* n;
    T* operator*() const { return n->data; }
    Iter& operator++() {
      n = n->next;
      return *this;
    }
    bool operator!=(const Iter& o) const { return n != o.n; }
  };
  Iter begin() const { return Iter{m_head}; }
  Iter end() const { return Iter{nullptr}; }

 private:
  void Clear(bool deleteItems) {
    Node* n = m_head;
    while (n) {
      Node* next = n->next;
      if (deleteItems) delete n->data;
      delete n;
      n = next;
    }
    m_count = 0;
    m_head = m_tail = m_current = nullptr;
  }
  int32_t m_count = 0;
  Node* m_head = nullptr;
  Node* m_tail = nullptr;
  Node* m_current = nullptr;
};

}  // namespace tavrin
