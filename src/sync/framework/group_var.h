#pragma once
// GroupVar<T>: the key of one variable of a work group (the account, its databases, its
// services). Keys have identity only: two keys with the same name are different keys.

#include <string_view>

namespace orvane::sync {

class GroupVarBase {
public:
    explicit constexpr GroupVarBase(std::string_view name) : name_(name) {}
    GroupVarBase(const GroupVarBase&) = delete;
    GroupVarBase& operator=(const GroupVarBase&) = delete;
    constexpr std::string_view name() const { return name_; }

private:
    std::string_view name_;
};

template <class T>
class GroupVar : public GroupVarBase {
public:
    using value_type = T;
    using GroupVarBase::GroupVarBase;
};

}  // namespace orvane::sync
