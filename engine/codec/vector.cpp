#include "engine/codec/vector.h"

vector& vector::operator=(vector&& other) noexcept {
    if (this != &other) {
        clear();
        _items = std::move(other._items);
        other._items.clear();
    }
    return *this;
}

void vector::push_back(codable* item) {
    _items.push_back(item);
}

void vector::pop_back() {
    if (_items.empty())
        return;
    codable* last = _items.back();
    _items.pop_back();
    delete last;
}

void vector::resize(size_t n) {
    while (_items.size() > n)
        pop_back();
    _items.resize(n, nullptr);
}

codable* vector::release(size_t i) {
    if (i >= _items.size())
        return nullptr;
    codable* item = _items[i];
    _items[i] = nullptr;
    return item;
}

void vector::clear() {
    // Back to front, and each element is unlinked before it is destroyed, so
    // a destructor that looks at the vector never sees a dangling pointer.
    while (!_items.empty())
        pop_back();
}
