// The registry of connection records: keys, errors and the insertion order
// that enumeration follows.

#include "connection/clsConnections.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "error_number.h"
#include "platform/error.h"

using kvos::clsConnections;

using kvos::testing::errorNumberOf;

namespace {

// The LocalConId of each record, in the order of at(i), checked against the
// order snapshot() gives.
std::vector<std::int32_t> enumerated(const clsConnections& registry) {
    // Reads the order through both ways of walking the registry and checks that they and Count
    // agree. The checks here do not stop the test, and the caller still gets the ids to compare
    // with its own expectation.
    std::vector<std::int32_t> ids;
    for (std::size_t i = 0; i < registry.size(); ++i) ids.push_back(registry.at(i)->LocalConId);
    std::vector<std::int32_t> fromSnapshot;
    for (const auto& record : registry.snapshot()) fromSnapshot.push_back(record->LocalConId);
    EXPECT_EQ(fromSnapshot, ids);
    EXPECT_EQ(registry.Count(), static_cast<std::int32_t>(ids.size()));
    return ids;
}

}  // namespace

TEST(clsConnectionsKeys, AddCreatesARecordUnderItsId) {
    clsConnections registry;
    EXPECT_EQ(registry.Count(), 0);
    const auto added = registry.Add(5);
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->LocalConId, 5);
    EXPECT_TRUE(registry.Exist(5));
    EXPECT_FALSE(registry.Exist(6));
    // Item gives the very record that Add returned, so changes made through one are seen through
    // the other.
    EXPECT_EQ(registry.Item(5), added);
    EXPECT_EQ(registry.Item(5)->LocalConId, 5);
    EXPECT_EQ(registry.Count(), 1);
}

TEST(clsConnectionsKeys, ASecondAddOfTheSameIdFailsAndKeepsTheFirst) {
    clsConnections registry;
    const auto first = registry.Add(5);
    first->RemoteName = u"Beta";
    first->RemoteConId = 77;
    first->State = kvos::stateConnected;

    // A duplicate id raises error 457 and does not hand back the existing record. The failed call
    // must leave the count, the order and the fields of the first record as they were.
    EXPECT_EQ(errorNumberOf([&] { registry.Add(5); }), 457);
    EXPECT_EQ(registry.Count(), 1);
    EXPECT_EQ(registry.Item(5), first);
    EXPECT_EQ(registry.Item(5)->RemoteName, u"Beta");
    EXPECT_EQ(registry.Item(5)->RemoteConId, 77);
    EXPECT_EQ(registry.Item(5)->State, kvos::stateConnected);
    EXPECT_EQ(enumerated(registry), (std::vector<std::int32_t>{5}));
}

TEST(clsConnectionsKeys, EveryIdIsItsOwnKey) {
    // 5, 50 and 55 share digits, and the others cover zero, a negative id and both ends of the
    // 32-bit range. Each must find its own record and no neighbour.
    static const std::int32_t ids[] = {5, 50, -1, 0, 55, std::numeric_limits<std::int32_t>::min(),
                                       std::numeric_limits<std::int32_t>::max()};
    clsConnections registry;
    for (const auto id : ids) registry.Add(id);
    EXPECT_EQ(registry.Count(), static_cast<std::int32_t>(std::size(ids)));
    for (const auto id : ids) {
        SCOPED_TRACE(testing::Message() << "id " << id);
        EXPECT_TRUE(registry.Exist(id));
        EXPECT_EQ(registry.Item(id)->LocalConId, id);
    }
    EXPECT_FALSE(registry.Exist(6));
    EXPECT_FALSE(registry.Exist(-2));
    EXPECT_FALSE(registry.Exist(std::numeric_limits<std::int32_t>::min() + 1));
}

TEST(clsConnectionsKeys, MissingIdIsNoSuchKey) {
    EXPECT_EQ(kvos::Error::noSuchKey().number(), 5);

    clsConnections registry;
    registry.Add(5);
    EXPECT_FALSE(registry.Exist(8));
    // Item and Remove both raise error 5 for a missing id, so a caller unsure of an id has to ask
    // Exist first. The failed Remove must leave the record 5 in place.
    EXPECT_EQ(errorNumberOf([&] { registry.Item(8); }), 5);
    EXPECT_EQ(errorNumberOf([&] { registry.Remove(8); }), 5);
    EXPECT_EQ(enumerated(registry), (std::vector<std::int32_t>{5}));

    // An empty registry answers the same way, and id 0 gets no special treatment.
    clsConnections empty;
    EXPECT_EQ(errorNumberOf([&] { empty.Item(0); }), 5);
    EXPECT_EQ(errorNumberOf([&] { empty.Remove(0); }), 5);
}

TEST(clsConnectionsOrder, EnumerationFollowsInsertionNotTheIds) {
    clsConnections registry;
    // The larger id is added first, so a container sorted by id would give 3, 99 and fail. After
    // all four adds it would give -7, 3, 50, 99.
    registry.Add(99);
    registry.Add(3);
    EXPECT_EQ(enumerated(registry), (std::vector<std::int32_t>{99, 3}));
    registry.Add(50);
    registry.Add(-7);
    EXPECT_EQ(enumerated(registry), (std::vector<std::int32_t>{99, 3, 50, -7}));
}

TEST(clsConnectionsOrder, RemoveTakesOutOneRecordAndAReAddGoesLast) {
    clsConnections registry;
    for (const std::int32_t id : {5, 6, 7, 8}) registry.Add(id);

    // Removal closes the gap without reordering the rest: 5, 6, 7, 8 becomes 5, 7, 8 and then 7,
    // 8. A returning id does not regain its old place, so adding 5 again gives 7, 8, 5.
    registry.Remove(6);
    EXPECT_FALSE(registry.Exist(6));
    EXPECT_EQ(enumerated(registry), (std::vector<std::int32_t>{5, 7, 8}));

    registry.Remove(5);
    EXPECT_FALSE(registry.Exist(5));
    EXPECT_EQ(errorNumberOf([&] { registry.Item(5); }), 5);
    EXPECT_EQ(enumerated(registry), (std::vector<std::int32_t>{7, 8}));

    const auto readded = registry.Add(5);
    EXPECT_EQ(readded->LocalConId, 5);
    EXPECT_EQ(readded->State, 0);
    EXPECT_EQ(enumerated(registry), (std::vector<std::int32_t>{7, 8, 5}));

    // These calls take out the middle, the first and then the only remaining record, ending with
    // an empty enumeration.
    registry.Remove(8);
    registry.Remove(7);
    registry.Remove(5);
    EXPECT_EQ(enumerated(registry), (std::vector<std::int32_t>{}));
}

TEST(clsConnectionsRemoteConId, FindsTheFirstAddedRecordWithThatPeerId) {
    clsConnections registry;
    // Peer ids need not be unique: local ids 30 and 3 both have peer id 7. The lookup must return
    // 30, which was added earlier although its id is larger.
    registry.Add(20)->RemoteConId = 4;
    const auto first = registry.Add(30);
    first->RemoteConId = 7;
    registry.Add(3)->RemoteConId = 7;

    EXPECT_EQ(registry.RemoteConId(7), first);
    EXPECT_EQ(registry.RemoteConId(4), registry.Item(20));
    // Not finding a peer id is an ordinary result, a null pointer, whereas Item raises an error
    // for a missing local id. Callers must check before using the result.
    EXPECT_EQ(registry.RemoteConId(8), nullptr);
    EXPECT_EQ(registry.RemoteConId(20), nullptr);  // a local id is not a peer id

    // With the first match gone, the same lookup falls through to the next record added with that
    // peer id.
    registry.Remove(30);
    EXPECT_EQ(registry.RemoteConId(7), registry.Item(3));
    EXPECT_EQ(clsConnections{}.RemoteConId(7), nullptr);
}
