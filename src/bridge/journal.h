// The journal: what the bridge has accepted and not yet seen acknowledged,
// and how far it has delivered what other desks sent it, in one file.
//
// Every change is written and flushed before the call returns, so a bridge
// process that is killed loses nothing it was told was kept (a machine
// losing power is another matter: nothing is synced to the disk). Reopened,
// the journal holds every unacknowledged entry of every stream in order and
// the next sequence number per stream; a last record cut short by a kill is
// dropped. Acknowledged entries are reclaimed by rewriting the file (into a
// new one, then renamed over it) once they make up more than the live part.
//
// The file: "KVOSJNL1", the 64-bit epoch, then records, each a 32-bit body
// length, the body's CRC-32 and the body: a type byte, the desk's id (its
// length in one byte, then the id), then by type
//   1 entry          sequence (64 bits), the payload to the end
//   2 acknowledged   the highest sequence number the far desk has
//   3 delivered      the far journal's epoch, the highest sequence number
//                    delivered here with every one before it, then the
//                    numbers beyond it delivered already (none, or more)
// Integers are little-endian. The marks of a far desk's last few epochs are
// kept, most recently moved last: two bridges of one desk id take turns on
// the broker, each with its own journal, and each stream goes on from its
// own mark when its turn comes again.
//
// A mark only grows: what is marked is added to what the journal holds, so
// the threads that deliver texts may mark each one as it is done while the
// bridge's thread marks what it learns of later, and neither undoes the
// other's. Every call may come from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace kvos::bridge {

// A journal that cannot be read (a record broken in its middle) or written.
class JournalError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct JournalEntry {
    std::uint64_t sequence = 0;
    std::string payload;
};

// How far a stream from another desk has been delivered here.
struct DeliveredMark {
    std::uint64_t epoch = 0;
    std::uint64_t sequence = 0;
    // Delivered ahead of the sequence, in order: texts for one window do not
    // wait for those for another.
    std::vector<std::uint64_t> beyond = {};
    bool operator==(const DeliveredMark&) const = default;
};

// Whether the mark has `sequence` done with.
bool isDone(const DeliveredMark& mark, std::uint64_t sequence);
// The mark once `sequence` is done with too.
DeliveredMark withDone(DeliveredMark mark, std::uint64_t sequence);
// What two marks of one epoch have done with between them.
DeliveredMark merged(const DeliveredMark& mark, const DeliveredMark& more);

// A call that adds to the journal throws JournalError when the disk refuses
// the write; the journal is then as it was before the call. A mark (an
// acknowledgement, a delivery) holds at once whatever the disk says: one the
// disk refuses is written with the next write it takes, and until then a
// killed bridge finds the mark before it on reopening, which costs at most
// texts sent or delivered again, never one lost.
class Journal {
public:
    // Opens the journal in `folder`, making the folder and a journal with a
    // new epoch when there is none. Throws JournalError.
    Journal(std::filesystem::path folder, std::uint64_t limitBytes);
    // Reads the journal in `folder` as it is, beside the bridge that holds
    // it: nothing is made, cut or written, and every call that would write
    // throws JournalError. Throws JournalError when there is none.
    struct ReadOnly {};
    Journal(std::filesystem::path folder, ReadOnly);
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Made afresh with every new journal; the envelopes carry it.
    std::uint64_t epoch() const { return epoch_; }

    std::uint64_t nextSequence(std::string_view toDesk) const;
    // Keeps the entry numbered nextSequence(toDesk) (anything else is a
    // logic error). False, with nothing written, when the entries and
    // marks held and this entry would pass the bound. Records done with may
    // stand beside them, up to a sixteenth of the bound, until a rewrite.
    bool append(std::string_view toDesk, std::uint64_t sequence, std::string_view payload);
    // Drops the entries up to `upTo`; a number past the last entry counts as
    // the last entry, one already acknowledged changes nothing. False when
    // the disk refused to keep the mark.
    bool acknowledge(std::string_view toDesk, std::uint64_t upTo);
    std::uint64_t acknowledged(std::string_view toDesk) const;
    // For the one thread that appends and acknowledges: the others only mark.
    const std::deque<JournalEntry>& unacknowledged(std::string_view toDesk) const;
    // What the unacknowledged entries' payloads weigh.
    std::uint64_t unacknowledgedBytes(std::string_view toDesk) const;
    std::vector<std::string> outboundDesks() const;

    // The mark moved last, of whichever epoch.
    DeliveredMark delivered(std::string_view fromDesk) const;
    // The mark of one of the far desk's epochs, if it is one of those kept.
    std::optional<DeliveredMark> delivered(std::string_view fromDesk, std::uint64_t epoch) const;
    // Adds what the mark has done with to the epoch's mark. False when the
    // disk refused to keep the mark.
    bool markDelivered(std::string_view fromDesk, const DeliveredMark& mark);
    // Adds one number done with to the mark of an epoch kept; an epoch
    // not kept changes nothing. False when the disk refused to keep the mark.
    bool markDone(std::string_view fromDesk, std::uint64_t epoch, std::uint64_t sequence);
    // Writes the marks the disk refused before. Throws JournalError while
    // it still refuses them.
    void catchUp();
    bool marksUnwritten() const;

    // How many of a far desk's epochs keep their marks.
    static constexpr std::size_t marksPerDesk = 8;

    std::uint64_t sizeOnDisk() const;
    std::uint64_t limit() const { return limit_; }
    // What the entries and marks held weigh, as the bound counts them.
    std::uint64_t held() const;

private:
    struct Outbound {
        std::uint64_t acknowledged = 0;
        std::uint64_t next = 1;
        std::deque<JournalEntry> entries;
    };

    void create();
    void replay();
    void applyRecord(std::string_view body);
    void openForAppend();
    void refuseIfReadOnly() const;
    void write(const std::string& record);
    bool tryToWriteUnwrittenMarks();
    void writeUnwrittenMarks();
    void reclaimIfMostlyDead();
    void compact();
    std::uint64_t liveBytes() const;
    std::uint64_t deadAllowance() const;
    void remember(std::string_view fromDesk, const DeliveredMark& mark);
    std::optional<DeliveredMark> deliveredLocked(std::string_view fromDesk, std::uint64_t epoch) const;
    bool keepMark(std::string_view fromDesk, const DeliveredMark& mark);

    // Held by every public call; recursive for the few that call others.
    mutable std::recursive_mutex mutex_;

    std::filesystem::path file_;
    std::uint64_t limit_;
    bool readOnly_ = false;
    std::uint64_t epoch_ = 0;
    std::uint64_t fileSize_ = 0;
    std::uint64_t entryBytes_ = 0;  // the records of the entries held
    std::map<std::string, Outbound, std::less<>> outbound_;
    std::map<std::string, std::vector<DeliveredMark>, std::less<>> inbound_;
    // The marks whose last change the disk refused: the record type, the
    // desk and, for a delivered mark, the far epoch.
    std::set<std::tuple<std::uint8_t, std::string, std::uint64_t>> unwrittenMarks_;
    std::ofstream out_;
};

}  // namespace kvos::bridge
