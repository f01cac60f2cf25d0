// Comparisons of objects field by field, driven by the classes' field
// tables (objects/field_table.h), so that a field added to a table is
// compared by every test that uses these.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "objects/field_table.h"

namespace field_expect {

// Fields that the binary form stores.
inline constexpr auto stored = [](const auto& f) { return f.number != 0; };
// Fields that copy_from and the copies carry.
inline constexpr auto copied = [](const auto& f) {
    return f.copy == field_table::copy_rule::copied;
};
// Fields that stay with their instance.
inline constexpr auto instance = [](const auto& f) {
    return f.copy == field_table::copy_rule::instance;
};

// `a` and `b` agree in every field of `table` that `select` picks.
template <typename Object, typename Table, typename Select>
void equal(const Object& a, const Object& b, const Table& table, Select select) {
    field_table::for_each(table, [&](const auto& f) {
        if (select(f)) {
            EXPECT_TRUE(a.*(f.member) == b.*(f.member)) << f.name;
        }
    });
}

// Every field of `table` that `select` picks holds its empty value.
template <typename Object, typename Table, typename Select>
void empty(const Object& o, const Table& table, Select select) {
    field_table::for_each(table, [&](const auto& f) {
        using M = typename std::decay_t<decltype(f)>::member_type;
        if (select(f)) {
            EXPECT_TRUE(o.*(f.member) == M{}) << f.name;
        }
    });
}

// No field of `table` that `select` picks holds its default (an empty
// path or string counts as the default): a fixture that means to set every
// field sets them all.
template <typename Object, typename Table, typename Select>
void away_from_defaults(const Object& o, const Table& table, Select select) {
    field_table::for_each(table, [&](const auto& f) {
        using M = typename std::decay_t<decltype(f)>::member_type;
        if (!select(f))
            return;
        if constexpr (field_table::is_text<M>)
            EXPECT_FALSE((o.*(f.member)).is_empty()) << f.name;
        else
            EXPECT_FALSE(o.*(f.member) == f.value) << f.name;
    });
}

// Sets every field of `table` to a value that is neither its default nor
// that of another field: texts "/field-N", numbers their default plus N
// (N counts up through `counter`).  Pointers and other members take
// `other(std::type_identity<Member>{})`.  Fields added to a table later are
// set too, so tests built on this cover them without a change.
template <typename Object, typename Table, typename Other>
void fill(Object& o, const Table& table, int& counter, Other other) {
    field_table::for_each(table, [&](const auto& f) {
        using M = typename std::decay_t<decltype(f)>::member_type;
        ++counter;
        if constexpr (field_table::is_text<M>)
            o.*(f.member) = ustring("/field-" + std::to_string(counter));
        else if constexpr (std::is_enum_v<M>)
            o.*(f.member) = static_cast<M>(static_cast<int>(f.value) + counter);
        else if constexpr (std::is_arithmetic_v<M>)
            o.*(f.member) = static_cast<M>(f.value + counter);
        else
            o.*(f.member) = other(std::type_identity<M>{});
    });
}

}  // namespace field_expect
