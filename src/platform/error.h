// The one exception type of the core: an automation error number and its
// description. The COM layer turns it into 0x800A0000 | number.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

#include "platform/text.h"

namespace kvos {

enum ErrorNumber : int {
    errInvalidArgument = 5,  // also the collection's no-such-key error
    errOverflow = 6,
    errDuplicateKey = 457,
};

class Error : public std::runtime_error {
public:
    Error(int number, const std::string& description) : std::runtime_error(description), number_(number) {}
    int number() const noexcept { return number_; }

    static Error invalidArgument() { return {errInvalidArgument, "Invalid procedure call or argument"}; }
    static Error overflow() { return {errOverflow, "Overflow"}; }
    static Error noSuchKey() { return {errInvalidArgument, "No connection is registered under this id"}; }
    static Error duplicateKey() { return {errDuplicateKey, "A connection is already registered under this id"}; }

private:
    int number_;
};

// A failure's description as UTF-16, for trace lines.
inline std::u16string describeFailure(const std::exception& failure) { return widen(failure.what()); }

}  // namespace kvos
