// Private to the report room: what the formats' field lists are made of. A
// field names a data member by pointer; ObjectOf<&T::m> is the T it belongs to.
#pragma once

namespace tarnwick::report_detail {

template <class Pointer>
struct MemberOf;
template <class Object, class Value>
struct MemberOf<Value Object::*> {
    using type = Object;
};
template <auto Member>
using ObjectOf = typename MemberOf<decltype(Member)>::type;

}  // namespace tarnwick::report_detail
