/*
 * Keeps each desk's outbound entries and inbound delivery marks in memory and makes them survive a
 * restart through a file of checksummed records. The constructor replays the file through
 * applyRecord; afterwards append writes an entry to disk before memory takes it, while marks
 * change in memory first and wait in unwrittenMarks_ until the disk accepts them. Overtaken
 * records stay as dead bytes until compact writes the live state to a new file and renames it over
 * the old. append and unacknowledgedBytes call other locking methods while they hold mutex_, so it
 * must let one thread lock it again.
 */
#include "bridge/journal.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <random>

namespace kvos::bridge {

namespace {

constexpr std::string_view magic = "KVOSJNL1";
// The magic's 8 bytes and the 8-byte epoch.
constexpr std::size_t headerSize = 16;
// A 4-byte body length and the 4-byte CRC-32 of the body.
constexpr std::size_t recordHeaderSize = 8;

// These values are the first byte of a record's body on disk, so renumbering them would make
// existing journals unreadable.
enum RecordType : std::uint8_t { entryRecord = 1, acknowledgedRecord = 2, deliveredRecord = 3 };

const std::array<std::uint32_t, 256>& crcTable() {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    return table;
}

// The common CRC-32, as zlib computes it: the text 123456789 gives 0xCBF43926, an empty one 0.
std::uint32_t crc32(std::string_view bytes) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (const char byte : bytes) c = crcTable()[(c ^ static_cast<std::uint8_t>(byte)) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

void putLittle(std::string& bytes, std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i) bytes.push_back(static_cast<char>(value >> (8 * i) & 0xFF));
}

std::uint64_t readLittle(std::string_view bytes, std::size_t at, int size) {
    std::uint64_t value = 0;
    for (int i = size; i-- > 0;) value = value << 8 | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
}

// One framed record: length and checksum, then type, desk length, desk, the numbers at 8 bytes
// each, and the payload. Desk A1 with one number and 5 payload bytes makes a body of 2 + 2 + 8 + 5
// = 17 bytes, 25 with the frame.
std::string record(RecordType type, std::string_view desk, std::initializer_list<std::uint64_t> numbers,
                   std::string_view payload = {}) {
    if (desk.size() > 255) throw std::logic_error("a desk id is at most 255 bytes");
    std::string body;
    body.reserve(2 + desk.size() + 8 * numbers.size() + payload.size());
    body.push_back(static_cast<char>(type));
    body.push_back(static_cast<char>(desk.size()));
    body += desk;
    for (const std::uint64_t number : numbers) putLittle(body, number, 8);
    body += payload;
    std::string framed;
    framed.reserve(recordHeaderSize + body.size());
    putLittle(framed, body.size(), 4);
    putLittle(framed, crc32(body), 4);
    return framed + body;
}

// The numbers beyond the mark follow its two as the record's payload.
std::string deliveredRecordOf(std::string_view desk, const DeliveredMark& mark) {
    std::string beyond;
    for (const std::uint64_t sequence : mark.beyond) putLittle(beyond, sequence, 8);
    return record(deliveredRecord, desk, {mark.epoch, mark.sequence}, beyond);
}

std::uint64_t freshEpoch() {
    std::random_device random;
    std::uint64_t epoch = 0;
    while (epoch == 0) epoch = static_cast<std::uint64_t>(random()) << 32 | random();
    return epoch;
}

std::string readWhole(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw JournalError(file.string() + ": cannot open the journal");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeWhole(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) throw JournalError(file.string() + ": cannot write the journal");
}

std::filesystem::path newFileOf(const std::filesystem::path& file) {
    std::filesystem::path next = file;
    next += ".new";
    return next;
}

[[noreturn]] void broken(const std::filesystem::path& file, std::uint64_t offset, std::string_view why) {
    throw JournalError(file.string() + ": the record at byte " + std::to_string(offset) + " " + std::string(why));
}

const std::deque<JournalEntry> noEntries;

}  // namespace

Journal::Journal(std::filesystem::path folder, std::uint64_t limitBytes) : file_(folder / "journal"), limit_(limitBytes) {
    try {
        std::filesystem::create_directories(folder);
        // A rewrite that a kill interrupted before its rename: the journal
        // itself is whole.
        std::filesystem::remove(newFileOf(file_));
        if (!std::filesystem::exists(file_)) create();
        replay();
    } catch (const std::filesystem::filesystem_error& error) {
        throw JournalError(error.what());
    }
    openForAppend();
}

// Creates, removes and cuts nothing, as the journal's own bridge may be writing to it. out_ stays
// closed, since write refuses before it touches the stream.
Journal::Journal(std::filesystem::path folder, ReadOnly) : file_(folder / "journal"), limit_(0), readOnly_(true) {
    try {
        if (!std::filesystem::exists(file_)) throw JournalError(file_.string() + ": there is no journal");
        replay();
    } catch (const std::filesystem::filesystem_error& error) {
        throw JournalError(error.what());
    }
}

void Journal::create() {
    std::string header(magic);
    putLittle(header, freshEpoch(), 8);
    writeWhole(newFileOf(file_), header);
    std::filesystem::rename(newFileOf(file_), file_);
}

// Rebuilds the state record by record. A bad record at the very end is dropped, while one with
// more behind it throws, as skipping it would lose an entry or a mark unnoticed.
void Journal::replay() {
    const std::string bytes = readWhole(file_);
    if (bytes.size() < headerSize || std::string_view(bytes).substr(0, magic.size()) != magic)
        throw JournalError(file_.string() + ": not a journal");
    epoch_ = readLittle(bytes, magic.size(), 8);
    std::size_t at = headerSize;
    while (at < bytes.size()) {
        const std::size_t left = bytes.size() - at;
        const std::uint64_t length = left < recordHeaderSize ? 0 : readLittle(bytes, at, 4);
        // Compared by subtraction, which the check before it keeps from wrapping. In a file of 100
        // bytes, a record at byte 80 has 12 bytes left for its body; a length of 20 means it was
        // cut.
        const bool whole = left >= recordHeaderSize && length <= left - recordHeaderSize;
        const std::string_view body = whole ? std::string_view(bytes).substr(at + recordHeaderSize, length) : "";
        const bool last = !whole || at + recordHeaderSize + length == bytes.size();
        if (whole && crc32(body) == readLittle(bytes, at + 4, 4)) {
            applyRecord(body);
            at += recordHeaderSize + length;
            continue;
        }
        if (!last) broken(file_, at, "fails its checksum");
        // The record a kill cut short (or, read beside its bridge, one
        // being written): what came before it stands.
        if (!readOnly_) std::filesystem::resize_file(file_, at);
        break;
    }
    fileSize_ = std::min<std::uint64_t>(at, bytes.size());
}

// Applies one record body, without its frame, to the state. replay feeds it the file's records and
// acknowledge a fresh one, so both change a stream by the same rules.
void Journal::applyRecord(std::string_view body) {
    const auto fail = [this](std::string_view why) { throw JournalError(file_.string() + ": " + std::string(why)); };
    if (body.size() < 2 || body.size() < 2u + static_cast<std::uint8_t>(body[1])) fail("a record is too short");
    const auto type = static_cast<std::uint8_t>(body[0]);
    const std::string desk(body.substr(2, static_cast<std::uint8_t>(body[1])));
    const std::string_view rest = body.substr(2 + desk.size());
    const auto need = [&](std::size_t numbers) {
        if (rest.size() < 8 * numbers) fail("a record is too short");
    };
    if (type == entryRecord) {
        need(1);
        Outbound& stream = outbound_[desk];
        const std::uint64_t sequence = readLittle(rest, 0, 8);
        // Sequences have no gaps: with next at 6, only entry 6 is taken. Where a rewrite dropped
        // the earlier entries, the stream's acknowledged record has set next first.
        if (sequence != stream.next) fail("an entry is out of order");
        stream.entries.push_back({sequence, std::string(rest.substr(8))});
        stream.next = sequence + 1;
        entryBytes_ += recordHeaderSize + body.size();
    } else if (type == acknowledgedRecord) {
        need(1);
        Outbound& stream = outbound_[desk];
        const std::uint64_t upTo = readLittle(rest, 0, 8);
        // A rewrite keeps the mark but not the entries it covers: on a new stream a mark of 41
        // makes next 42, so a number already used is not given out again.
        if (upTo >= stream.next) stream.next = upTo + 1;
        stream.acknowledged = std::max(stream.acknowledged, upTo);
        while (!stream.entries.empty() && stream.entries.front().sequence <= upTo) {
            // The size the entry added when it came in: 8 bytes of frame, 1 of type, 1 of desk
            // length and 8 of sequence, then desk and payload. The two must stay equal, or
            // liveBytes drifts.
            entryBytes_ -= recordHeaderSize + 10 + desk.size() + stream.entries.front().payload.size();
            stream.entries.pop_front();
        }
    } else if (type == deliveredRecord) {
        need(2);
        if (rest.size() % 8 != 0) fail("a delivered mark is cut");
        DeliveredMark mark{readLittle(rest, 0, 8), readLittle(rest, 8, 8), {}};
        for (std::size_t at = 16; at < rest.size(); at += 8) mark.beyond.push_back(readLittle(rest, at, 8));
        remember(desk, mark);
    } else {
        fail("a record's type is unknown");
    }
}

void Journal::openForAppend() {
    out_.close();
    out_.clear();
    out_.open(file_, std::ios::binary | std::ios::app);
    if (!out_) throw JournalError(file_.string() + ": cannot open the journal for writing");
}

// A failed write leaves no partial record behind, so the next one is not
// read as a broken middle.
void Journal::refuseIfReadOnly() const {
    if (readOnly_) throw JournalError(file_.string() + ": the journal is open only to be read");
}

void Journal::write(const std::string& bytes) {
    refuseIfReadOnly();
    out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out_.flush();
    // fileSize_ has not moved yet, so it still marks the end of the last whole record, and the
    // file is cut back to there. Reopening before the throw lets a later write try again.
    if (!out_) {
        out_.close();
        std::error_code ignored;
        std::filesystem::resize_file(file_, fileSize_, ignored);
        openForAppend();
        throw JournalError(file_.string() + ": cannot write the journal");
    }
    fileSize_ += bytes.size();
}

// Needs beyond in rising order. With sequence 5 and beyond 7 and 9, the numbers up to 5, 7 and 9
// are done; 6 and 8 are not.
bool isDone(const DeliveredMark& mark, std::uint64_t sequence) {
    return sequence <= mark.sequence || std::binary_search(mark.beyond.begin(), mark.beyond.end(), sequence);
}

DeliveredMark withDone(DeliveredMark mark, std::uint64_t sequence) {
    if (isDone(mark, sequence)) return mark;
    mark.beyond.insert(std::upper_bound(mark.beyond.begin(), mark.beyond.end(), sequence), sequence);
    // Numbers that now join the mark are folded into it: sequence 5 with beyond 7, 8 and 10, and 6
    // just done, moves to 8 and leaves 10.
    while (!mark.beyond.empty() && mark.beyond.front() <= mark.sequence + 1) {
        mark.sequence = std::max(mark.sequence, mark.beyond.front());
        mark.beyond.erase(mark.beyond.begin());
    }
    return mark;
}

// Both marks must be of one epoch, as the result takes the first's. Sequence 5 with beyond 7 and
// sequence 6 with beyond 9 give sequence 6 with 7 and 9; then 7 follows on directly, and sequence
// 7 with beyond 9 remains.
DeliveredMark merged(const DeliveredMark& mark, const DeliveredMark& more) {
    DeliveredMark both{mark.epoch, std::max(mark.sequence, more.sequence), {}};
    std::set_union(mark.beyond.begin(), mark.beyond.end(), more.beyond.begin(), more.beyond.end(),
                   std::back_inserter(both.beyond));
    std::erase_if(both.beyond, [&](std::uint64_t done) { return done <= both.sequence; });
    both.beyond.erase(std::unique(both.beyond.begin(), both.beyond.end()), both.beyond.end());
    while (!both.beyond.empty() && both.beyond.front() == both.sequence + 1) {
        both.sequence = both.beyond.front();
        both.beyond.erase(both.beyond.begin());
    }
    return both;
}

std::uint64_t Journal::nextSequence(std::string_view toDesk) const {
    std::lock_guard lock(mutex_);
    const auto found = outbound_.find(toDesk);
    return found == outbound_.end() ? 1 : found->second.next;
}

// Stores an entry, which must carry the number nextSequence gives. False means the limit leaves no
// room, while a disk that refuses throws; in both cases the entry is not taken.
bool Journal::append(std::string_view toDesk, std::uint64_t sequence, std::string_view payload) {
    std::lock_guard lock(mutex_);
    if (sequence != nextSequence(toDesk)) throw std::logic_error("journal entries are numbered in order");
    refuseIfReadOnly();
    const std::string bytes = record(entryRecord, toDesk, {sequence}, payload);
    writeUnwrittenMarks();
    // The bound is a promise about what is held, not about the dead records
    // beside it: whatever they weigh, a text that fits beside the live ones
    // is taken.
    if (liveBytes() + bytes.size() > limit_) return false;
    // Dead records are let stand up to a share of the bound before they are
    // rewritten away: a journal that a slow far desk keeps full would
    // otherwise be rewritten whole for every text it takes.
    if (fileSize_ + bytes.size() > limit_ + deadAllowance()) compact();
    // Disk before memory: if this throws, the stream and its next number are unchanged. A compact
    // just before did not see the entry, so it is written once.
    write(bytes);
    Outbound& stream = outbound_[std::string(toDesk)];
    stream.entries.push_back({sequence, std::string(payload)});
    stream.next = sequence + 1;
    entryBytes_ += bytes.size();
    return true;
}

// The reverse of append: the mark takes effect in memory at once, and false says that marks are
// still waiting for the disk.
bool Journal::acknowledge(std::string_view toDesk, std::uint64_t upTo) {
    std::lock_guard lock(mutex_);
    const auto found = outbound_.find(toDesk);
    if (found == outbound_.end()) return true;
    // With next at 6, an acknowledgement of 9 counts as 5, the last number given out; otherwise
    // applyRecord would move next past numbers never used.
    upTo = std::min(upTo, found->second.next - 1);
    if (upTo <= found->second.acknowledged) return true;
    // Built only to go through applyRecord, which takes it without the frame; writeUnwrittenMarks
    // makes the record that reaches the disk.
    const std::string bytes = record(acknowledgedRecord, toDesk, {upTo});
    applyRecord(std::string_view(bytes).substr(recordHeaderSize));
    unwrittenMarks_.insert({acknowledgedRecord, std::string(toDesk), 0});
    return tryToWriteUnwrittenMarks();
}

std::uint64_t Journal::acknowledged(std::string_view toDesk) const {
    std::lock_guard lock(mutex_);
    const auto found = outbound_.find(toDesk);
    return found == outbound_.end() ? 0 : found->second.acknowledged;
}

std::uint64_t Journal::unacknowledgedBytes(std::string_view toDesk) const {
    std::lock_guard lock(mutex_);
    std::uint64_t bytes = 0;
    for (const auto& entry : unacknowledged(toDesk)) bytes += entry.payload.size();
    return bytes;
}

// The reference outlives the lock, so it may be used only while no other call changes the desk's
// entries.
const std::deque<JournalEntry>& Journal::unacknowledged(std::string_view toDesk) const {
    std::lock_guard lock(mutex_);
    const auto found = outbound_.find(toDesk);
    return found == outbound_.end() ? noEntries : found->second.entries;
}

std::vector<std::string> Journal::outboundDesks() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> desks;
    for (const auto& [desk, stream] : outbound_) desks.push_back(desk);
    return desks;
}

DeliveredMark Journal::delivered(std::string_view fromDesk) const {
    std::lock_guard lock(mutex_);
    const auto found = inbound_.find(fromDesk);
    return found == inbound_.end() || found->second.empty() ? DeliveredMark{} : found->second.back();
}

std::optional<DeliveredMark> Journal::delivered(std::string_view fromDesk, std::uint64_t epoch) const {
    std::lock_guard lock(mutex_);
    return deliveredLocked(fromDesk, epoch);
}

std::optional<DeliveredMark> Journal::deliveredLocked(std::string_view fromDesk, std::uint64_t epoch) const {
    const auto found = inbound_.find(fromDesk);
    if (found == inbound_.end()) return std::nullopt;
    for (const DeliveredMark& mark : found->second)
        if (mark.epoch == epoch) return mark;
    return std::nullopt;
}

// Merging keeps progress from going backwards when an older mark arrives; an epoch not known yet
// takes the mark as given.
bool Journal::markDelivered(std::string_view fromDesk, const DeliveredMark& mark) {
    std::lock_guard lock(mutex_);
    const auto kept = deliveredLocked(fromDesk, mark.epoch);
    return keepMark(fromDesk, kept ? merged(*kept, mark) : mark);
}

bool Journal::markDone(std::string_view fromDesk, std::uint64_t epoch, std::uint64_t sequence) {
    std::lock_guard lock(mutex_);
    const auto kept = deliveredLocked(fromDesk, epoch);
    // An unknown epoch is left alone and still returns true: markDelivered has to bring in its
    // mark first.
    if (!kept || isDone(*kept, sequence)) return true;
    return keepMark(fromDesk, withDone(*kept, sequence));
}

// A mark that changes nothing is not written, nor moved last.
bool Journal::keepMark(std::string_view fromDesk, const DeliveredMark& mark) {
    if (deliveredLocked(fromDesk, mark.epoch) == mark) return true;
    remember(fromDesk, mark);
    unwrittenMarks_.insert({deliveredRecord, std::string(fromDesk), mark.epoch});
    return tryToWriteUnwrittenMarks();
}

// Unlike acknowledge and markDelivered, this lets the disk's error through to the caller.
void Journal::catchUp() {
    std::lock_guard lock(mutex_);
    writeUnwrittenMarks();
}

bool Journal::marksUnwritten() const {
    std::lock_guard lock(mutex_);
    return !unwrittenMarks_.empty();
}

std::uint64_t Journal::sizeOnDisk() const {
    std::lock_guard lock(mutex_);
    return fileSize_;
}

bool Journal::tryToWriteUnwrittenMarks() {
    try {
        writeUnwrittenMarks();
    } catch (const JournalError&) {
        return false;
    }
    reclaimIfMostlyDead();
    return true;
}

// Each mark is written as it stands now, which covers every change to it
// the disk refused before; an epoch's mark forgotten meanwhile is not.
void Journal::writeUnwrittenMarks() {
    while (!unwrittenMarks_.empty()) {
        // These names refer into the element itself, so it is erased last; that also keeps the
        // mark waiting when write throws.
        const auto& [type, desk, epoch] = *unwrittenMarks_.begin();
        if (type == acknowledgedRecord) {
            write(record(acknowledgedRecord, desk, {outbound_.at(desk).acknowledged}));
        } else if (const auto mark = deliveredLocked(desk, epoch)) {
            write(deliveredRecordOf(desk, *mark));
        }
        unwrittenMarks_.erase(unwrittenMarks_.begin());
    }
}

// A limit of 64 MiB lets the file grow 4 MiB beyond it before append rewrites it.
std::uint64_t Journal::deadAllowance() const { return limit_ / 16; }

// The epoch's mark goes last; the one moved longest ago is forgotten past
// marksPerDesk.
void Journal::remember(std::string_view fromDesk, const DeliveredMark& mark) {
    auto found = inbound_.find(fromDesk);
    if (found == inbound_.end()) found = inbound_.emplace(std::string(fromDesk), std::vector<DeliveredMark>{}).first;
    std::vector<DeliveredMark>& marks = found->second;
    std::erase_if(marks, [&](const DeliveredMark& kept) { return kept.epoch == mark.epoch; });
    marks.push_back(mark);
    if (marks.size() > marksPerDesk) marks.erase(marks.begin());
}

// What a rewrite keeps: the header, the marks of every stream and the
// entries held.
std::uint64_t Journal::held() const {
    std::lock_guard lock(mutex_);
    return liveBytes();
}

// Must count what compact writes. Desk A1 costs 8 + 10 + 2 = 20 bytes for its acknowledged record
// and, with one number beyond, 8 + 18 + 2 + 8 = 36 for a delivered mark.
std::uint64_t Journal::liveBytes() const {
    std::uint64_t bytes = headerSize + entryBytes_;
    for (const auto& [desk, stream] : outbound_) bytes += recordHeaderSize + 10 + desk.size();
    for (const auto& [desk, marks] : inbound_)
        for (const DeliveredMark& mark : marks) bytes += recordHeaderSize + 18 + desk.size() + 8 * mark.beyond.size();
    return bytes;
}

void Journal::reclaimIfMostlyDead() {
    if (readOnly_) return;
    const std::uint64_t live = liveBytes();
    // A stream's mark that no record holds yet counts as live too.
    const std::uint64_t dead = fileSize_ > live ? fileSize_ - live : 0;
    // Dead bytes must outweigh the live ones and reach an eighth of the limit, at least 4096. With
    // a limit of 64 MiB, 5 MiB live and 9 dead are rewritten; 9 and 9 are not, nor 5 and 7.
    if (dead <= live || dead < std::max<std::uint64_t>(4096, limit_ / 8)) return;
    // The change itself is written; a rewrite that fails now is tried again
    // at the next change.
    try {
        compact();
    } catch (const JournalError&) {
    }
}

// The new file is whole before it replaces the journal; until the rename
// the journal stays as it was and open for appending.
void Journal::compact() {
    std::string bytes(magic);
    putLittle(bytes, epoch_, 8);
    // Ahead of the entries, since replay takes next from this mark: after 41, entry 42 is in
    // order. A stream with no entries left gets its record too, so its numbering goes on.
    for (const auto& [desk, stream] : outbound_) bytes += record(acknowledgedRecord, desk, {stream.acknowledged});
    for (const auto& [desk, marks] : inbound_)
        for (const DeliveredMark& mark : marks) bytes += deliveredRecordOf(desk, mark);
    for (const auto& [desk, stream] : outbound_)
        for (const auto& entry : stream.entries) bytes += record(entryRecord, desk, {entry.sequence}, entry.payload);
    std::error_code error;
    try {
        writeWhole(newFileOf(file_), bytes);
    } catch (const JournalError&) {
        // Half a rewrite on a full disk would keep it full.
        std::filesystem::remove(newFileOf(file_), error);
        throw;
    }
    // A stream left open would go on appending to the replaced file on POSIX systems, and can
    // block the rename on Windows.
    out_.close();
    std::filesystem::rename(newFileOf(file_), file_, error);
    // The rewrite was made from memory, so it holds the waiting marks too. On an error size and
    // marks stay as they were, to match the old file.
    if (!error) {
        fileSize_ = bytes.size();
        unwrittenMarks_.clear();
    }
    openForAppend();
    if (error) throw JournalError(file_.string() + ": cannot replace the journal with its rewrite: " + error.message());
}

}  // namespace kvos::bridge
