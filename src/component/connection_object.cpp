/*
 * Presents connection records as COM objects, keeping track of which object stands for which
 * record. wrap() goes from a record to its object through a map shared by the whole module, and
 * recordOf() goes back through a private interface. The properties read and write the record
 * itself, so a change shows to everyone who shares it. The mutex guards the map alone, not the
 * fields of the records.
 */
#include "component/connection_object.h"

#include "component/class_table.h"

#include <mutex>
#include <unordered_map>

#include "component/members.h"

namespace kvos::com {

namespace {

// Record -> its live wrapper. A wrapper leaves the map as it is destroyed;
// until then wrap() takes a reference only while the count is not zero.
std::mutex wrappersMutex;
// To be called with wrappersMutex held. The map is never deleted, so a wrapper destroyed late,
// while statics are being torn down, still finds it.
std::unordered_map<const kvos::clsConnection*, ConnectionObject*>& wrappers() {
    static auto* map = new std::unordered_map<const kvos::clsConnection*, ConnectionObject*>();
    return *map;
}

}  // namespace

const ErrorSource& ConnectionObject::errorSource() noexcept {
    static const ErrorSource source = errorSourceOf(classEntry(CLSID_clsConnection));
    return source;
}

com_ptr<_clsConnection> ConnectionObject::wrap(std::shared_ptr<kvos::clsConnection> record) {
    // No record gives a null object rather than an error, so a lookup that found nothing can be
    // passed straight through.
    if (!record) return nullptr;
    const std::lock_guard lock(wrappersMutex);
    // A record met for the first time gets a null slot here, which the test below takes as having
    // no wrapper.
    ConnectionObject*& slot = wrappers()[record.get()];
    // tryAddRef() fails once the count has reached zero: that wrapper is on its way out but has
    // not yet left the map, and a new one takes its slot. On success the reference just taken is
    // adopted, not counted twice.
    if (slot && slot->tryAddRef()) return com_ptr<_clsConnection>::adopt(slot);
    auto created = create(std::move(record));
    slot = created.get();
    // The returned pointer takes its own reference before `created` drops its one. The count so
    // never falls to zero here, where the destructor would try to lock the mutex this thread
    // already holds.
    return com_ptr<_clsConnection>(created.get());
}

ConnectionObject::~ConnectionObject() {
    const std::lock_guard lock(wrappersMutex);
    const auto found = wrappers().find(record_.get());
    // The slot may belong to a successor: if wrapper A is at zero and wrap() puts B in its place
    // before A gets the lock, A must leave B's entry alone. record_ is still held at this point,
    // so the address used as the key cannot have passed to another record.
    if (found != wrappers().end() && found->second == this) wrappers().erase(found);
}

std::shared_ptr<kvos::clsConnection> ConnectionObject::recordOf(_clsConnection* connection) {
    if (!connection) throw HResultError(E_POINTER, "No connection object was given");
    com_ptr<IConnectionRecord> ours;
    // An object from elsewhere does not know the private interface. The null test also turns away
    // one that reports success without giving a pointer.
    if (FAILED(connection->QueryInterface(__uuidof(IConnectionRecord), ours.put_void())) || !ours)
        throw HResultError(E_INVALIDARG, "The connection object does not come from this component");
    return ours->sharedRecord();
}

// The accessors below work on the shared record without a lock. Numbers are stored as they come,
// with no check of their range.
STDMETHODIMP ConnectionObject::get_LocalName(BSTR* value) noexcept { return getText(errorSource(), value, record_->LocalName); }
STDMETHODIMP ConnectionObject::put_LocalName(BSTR value) noexcept { return putText(errorSource(), record_->LocalName, value); }
STDMETHODIMP ConnectionObject::get_LocalHwnd(LONG* value) noexcept { return getNumber(value, record_->LocalHwnd); }
STDMETHODIMP ConnectionObject::put_LocalHwnd(LONG value) noexcept { record_->LocalHwnd = value; return S_OK; }
STDMETHODIMP ConnectionObject::get_LocalConId(LONG* value) noexcept { return getNumber(value, record_->LocalConId); }
STDMETHODIMP ConnectionObject::put_LocalConId(LONG value) noexcept { record_->LocalConId = value; return S_OK; }
STDMETHODIMP ConnectionObject::get_RemoteName(BSTR* value) noexcept { return getText(errorSource(), value, record_->RemoteName); }
STDMETHODIMP ConnectionObject::put_RemoteName(BSTR value) noexcept { return putText(errorSource(), record_->RemoteName, value); }
STDMETHODIMP ConnectionObject::get_RemoteHwnd(LONG* value) noexcept { return getNumber(value, record_->RemoteHwnd); }
STDMETHODIMP ConnectionObject::put_RemoteHwnd(LONG value) noexcept { record_->RemoteHwnd = value; return S_OK; }
STDMETHODIMP ConnectionObject::get_RemoteConId(LONG* value) noexcept { return getNumber(value, record_->RemoteConId); }
STDMETHODIMP ConnectionObject::put_RemoteConId(LONG value) noexcept { record_->RemoteConId = value; return S_OK; }
STDMETHODIMP ConnectionObject::get_MsgSend(LONG* value) noexcept { return getNumber(value, record_->MsgSend); }
STDMETHODIMP ConnectionObject::put_MsgSend(LONG value) noexcept { record_->MsgSend = value; return S_OK; }
STDMETHODIMP ConnectionObject::get_MsgReceived(LONG* value) noexcept { return getNumber(value, record_->MsgReceived); }
STDMETHODIMP ConnectionObject::put_MsgReceived(LONG value) noexcept { record_->MsgReceived = value; return S_OK; }
STDMETHODIMP ConnectionObject::get_State(LONG* value) noexcept { return getNumber(value, record_->State); }
STDMETHODIMP ConnectionObject::put_State(LONG value) noexcept { record_->State = value; return S_OK; }
STDMETHODIMP ConnectionObject::get_HBmsgSend(SHORT* value) noexcept { return getNumber(value, record_->HBmsgSend); }
STDMETHODIMP ConnectionObject::put_HBmsgSend(SHORT value) noexcept { record_->HBmsgSend = value; return S_OK; }
STDMETHODIMP ConnectionObject::get_HBmsgRec(SHORT* value) noexcept { return getNumber(value, record_->HBmsgRec); }
STDMETHODIMP ConnectionObject::put_HBmsgRec(SHORT value) noexcept { record_->HBmsgRec = value; return S_OK; }
STDMETHODIMP ConnectionObject::get_HBticks(SHORT* value) noexcept { return getNumber(value, record_->HBticks); }
STDMETHODIMP ConnectionObject::put_HBticks(SHORT value) noexcept { record_->HBticks = value; return S_OK; }

STDMETHODIMP ConnectionObject::clear() noexcept {
    return guarded(errorSource(), [&] { record_->clear(); });
}

STDMETHODIMP ConnectionObject::incMsgSend(VARIANT* result) noexcept {
    return guarded(errorSource(), [&] {
        // The result is dealt with before the count is raised, so a failure over it leaves the
        // record unchanged. It stays VT_EMPTY, as the method has no value to give.
        VariantInit(&required(result));
        record_->incMsgSend();
    });
}

STDMETHODIMP ConnectionObject::incMsgRec(VARIANT* result) noexcept {
    return guarded(errorSource(), [&] {
        VariantInit(&required(result));
        record_->incMsgRec();
    });
}

}  // namespace kvos::com
