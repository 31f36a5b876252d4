// The result codes that the control's methods return.
#pragma once

#include <cstdint>
#include <string_view>

namespace kvos {

enum ResultCode : std::int32_t {
    resOk = 0,
    resIdInUse = 1,
    resNoConnection = 2,
    resNotInitialised = 5,
    resWrongState = 11,
    resNoDestination = 101,
    resRejected = 999,
};

struct ResultCodeEntry {
    ResultCode code;
    std::string_view name;
    std::string_view meaning;
};

inline constexpr ResultCodeEntry resultCodes[] = {
    {resOk, "resOk", "done"},
    {resIdInUse, "resIdInUse", "a connection with this id exists and is not idle"},
    {resNoConnection, "resNoConnection", "no connection has this id"},
    {resNotInitialised, "resNotInitialised", "init has not run on this control"},
    {resWrongState, "resWrongState", "the connection's state does not allow the operation"},
    {resNoDestination, "resNoDestination", "no window has the destination title"},
    {resRejected, "resRejected", "the receiving window refused the message or did not answer"},
};

// The entry for a code, or null for a value outside the table (sendUnitData
// passes the receiver's own answer on).
constexpr const ResultCodeEntry* findResultCode(std::int32_t code) {
    for (const auto& entry : resultCodes)
        if (entry.code == code) return &entry;
    return nullptr;
}

}  // namespace kvos
