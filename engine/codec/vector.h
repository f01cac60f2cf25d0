// vector: an ordered list of owned codable pointers.  Destroying the vector,
// pop_back and shrinking resize destroy the elements they drop.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "engine/codec/codable.h"

class vector {
  public:
    vector() = default;
    ~vector() { clear(); }
    vector(const vector&) = delete;
    vector& operator=(const vector&) = delete;
    vector(vector&& other) noexcept : _items(std::move(other._items)) {}
    vector& operator=(vector&& other) noexcept;

    // Takes ownership of `item` (null is stored as null).
    void push_back(codable* item);
    void push_back(std::unique_ptr<codable> item) { push_back(item.release()); }
    // Destroys and drops the last element; nothing when empty.
    void pop_back();
    // Shrinking destroys the dropped elements; growing appends nulls.
    void resize(size_t n);
    // Hands the element at `i` to the caller and leaves null in its place.
    codable* release(size_t i);
    void clear();

    size_t count() const { return _items.size(); }
    codable** elements() { return _items.data(); }
    codable* operator[](size_t i) const { return _items[i]; }

  private:
    std::vector<codable*> _items;
};
