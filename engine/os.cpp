// The fault seam shared by both host file layers: call counters, the armed OS fault, the
// armed allocation fault and the change recorder. Compiled into every build; inert until a test arms it.
#include <array>
#include <chrono>
#include <limits>
#include <thread>

#include "engine/os_seam.h"
#include "engine/status.h"

namespace engine {

namespace {

// Two kinds of counter live here. Calls and AllocCount run whether or not a fault is armed and
// restart only in ResetOsCounters; Matched and AllocMatched advance only while a fault is armed
// and restart whenever one is armed or disarmed.
struct SeamState {
    OsFault Fault{};
    uint64_t Matched = 0;
    bool Fired = false;
    std::array<uint64_t, OsCallKinds> Calls{};
    uint64_t AllocNth = 0;
    bool AllocFromThenOn = false;
    uint64_t AllocMatched = 0;
    bool AllocFired = false;
    uint64_t AllocCount = 0;
};
SeamState state;

OsChangeRecorder changeRecorder = nullptr;
void* changeContext = nullptr;
OsSleeper sleeper = nullptr;
void* sleeperContext = nullptr;

// Retries of a call a transient holder failed: up to ten, the n-th after n * 25 ms (1375 ms in
// all), long enough for a scanner's look at a file, short enough that a file held for good is
// reported while the user still waits for it.
constexpr uint32_t HeldRetries = 10;
constexpr uint32_t HeldWaitStep = 25;

}  // namespace

namespace seam {

// Counts the call, then decides its fate. With Nth 3 and Call Write, the first two writes proceed
// and the third fails; the fourth proceeds again unless FromThenOn is set.
Verdict Consult(OsCall call) {
    ++state.Calls[static_cast<size_t>(call)];
    const OsFault& f = state.Fault;
    if (f.Nth == 0) return Verdict::Proceed;
    if (f.Call != OsCall::Any && f.Call != call) return Verdict::Proceed;
    bool transfer = call == OsCall::Read || call == OsCall::Write;
    // A short transfer means nothing for an open or a delete, so such calls pass without using up
    // a match, even when the fault is armed for Any.
    if (f.ShortTransfer && !transfer) return Verdict::Proceed;
    ++state.Matched;
    if (state.Matched < f.Nth || (state.Matched > f.Nth && !f.FromThenOn)) return Verdict::Proceed;
    state.Fired = true;
    return f.ShortTransfer ? Verdict::Short : Verdict::Fail;
}

uint32_t FaultError() { return state.Fault.OsError; }

bool Fails(OsCall call, uint16_t operation) {
    if (Consult(call) != Verdict::Fail) return false;
    RecordOsFailure(operation, FaultError());
    return true;
}

// The count is capped at the largest uint32_t because moved is 32 bits wide. A Short verdict
// halves it and still returns true: 4096 bytes become 2048, and 1 byte becomes 0.
bool TransferCount(OsCall call, uint16_t operation, size_t size, size_t& count, uint32_t& moved) {
    moved = 0;
    constexpr size_t cap = std::numeric_limits<uint32_t>::max();
    count = size < cap ? size : cap;
    switch (Consult(call)) {
        case Verdict::Fail: return RecordOsFailure(operation, FaultError());
        case Verdict::Short: count /= 2; break;
        case Verdict::Proceed: break;
    }
    return true;
}

// Unlike Fails, this records no OS failure; the error goes back only through osError, which is 0
// when the query may go on.
bool QueryFailed(OsCall call, uint32_t& osError) {
    osError = 0;
    if (Consult(call) != Verdict::Fail) return false;
    osError = FaultError();
    return true;
}

// Returns 0 for "do not retry": another kind of error, or retry outside 1 to 10. Retry 3 gives 75
// ms, retry 10 gives 250 ms, retry 11 gives 0.
uint32_t HeldRetryWait(uint32_t osError, uint32_t retry) {
    const bool held = osError == OsErrSharingViolation || osError == OsErrLockViolation || osError == OsErrAccessDenied;
    return held && retry >= 1 && retry <= HeldRetries ? retry * HeldWaitStep : 0;
}

void Wait(uint32_t milliseconds) {
    if (sleeper != nullptr)
        sleeper(milliseconds, sleeperContext);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// HeldTries 0 keeps the fault failing on every try; with 2, tries 1 and 2 fail and try 3 gets
// through.
bool FaultFailsTry(bool callFailed, uint32_t tryNumber) {
    return callFailed && (state.Fault.HeldTries == 0 || tryNumber <= state.Fault.HeldTries);
}

bool Recording() { return changeRecorder != nullptr; }

void RecordChange(OsChangeKind kind, OsHandle handle, std::string_view name, std::string_view newName,
                  int64_t offset, std::span<const uint8_t> bytes, bool created) {
    if (changeRecorder == nullptr) return;
    OsChange change;
    change.Kind = kind;
    change.Handle = handle;
    change.Created = created;
    change.Name = name;
    change.NewName = newName;
    change.Offset = offset;
    change.Bytes = bytes;
    changeRecorder(change, changeContext);
}

}  // namespace seam

void SetOsChangeRecorder(OsChangeRecorder recorder, void* context) {
    changeRecorder = recorder;
    changeContext = context;
}

// A null sleeper brings back the real thread sleep in Wait.
void SetOsSleeper(OsSleeper newSleeper, void* context) {
    sleeper = newSleeper;
    sleeperContext = context;
}

void ArmOsFault(const OsFault& fault) {
    state.Fault = fault;
    state.Matched = 0;
    state.Fired = false;
}

// Clears Fired as well, so OsFaultFired has to be asked before disarming.
void DisarmOsFaults() {
    state.Fault = OsFault{};
    state.Matched = 0;
    state.Fired = false;
}

bool OsFaultFired() { return state.Fired; }

// Any is the sum over all kinds, not a slot of its own.
uint64_t OsCallCount(OsCall call) {
    if (call != OsCall::Any) return state.Calls[static_cast<size_t>(call)];
    uint64_t total = 0;
    for (uint64_t c : state.Calls) total += c;
    return total;
}

// Leaves the armed faults and their match counts alone, so a pending Nth keeps its progress.
void ResetOsCounters() {
    state.Calls.fill(0);
    state.AllocCount = 0;
}

void ArmAllocFault(uint64_t nth, bool fromThenOn) {
    state.AllocNth = nth;
    state.AllocFromThenOn = fromThenOn;
    state.AllocMatched = 0;
    state.AllocFired = false;
}

void DisarmAllocFault() { ArmAllocFault(0, false); }

bool AllocFaultFired() { return state.AllocFired; }

uint64_t AllocCount() { return state.AllocCount; }

// True means this allocation must fail. Counting comes before the armed check, so an unarmed run
// still yields the number of allocations.
bool ConsultAllocFault() {
    ++state.AllocCount;
    if (state.AllocNth == 0) return false;
    ++state.AllocMatched;
    if (state.AllocMatched < state.AllocNth || (state.AllocMatched > state.AllocNth && !state.AllocFromThenOn))
        return false;
    state.AllocFired = true;
    return true;
}

}  // namespace engine
