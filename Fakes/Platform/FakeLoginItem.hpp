#pragma once

#include "KestrunePlatform/Desktop/LoginItem.hpp"

#include <exception>
#include <stdexcept>

namespace kestrune {

// A login item for tests; `refusal`, when set, is thrown by the next changes.
class FakeLoginItem final : public LoginItem {
public:
    bool enabled = false;
    std::exception_ptr refusal;

    bool isEnabled() const override { return enabled; }
    void registerItem() override { change(true); }
    void unregisterItem() override { change(false); }

private:
    void change(bool to) {
        if (refusal) std::rethrow_exception(refusal);
        enabled = to;
    }
};

} // namespace kestrune
