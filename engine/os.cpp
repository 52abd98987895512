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

// Two kinds of count live here: calls and allocCount rise on every consultation, while matched and
// allocMatched rise only while a fault is armed and restart when one is armed.
struct SeamState {
    OsFault fault{};
    uint64_t matched = 0;
    bool fired = false;
    std::array<uint64_t, OsCallKinds> calls{};
    uint64_t allocNth = 0;
    bool allocFromThenOn = false;
    uint64_t allocMatched = 0;
    bool allocFired = false;
    uint64_t allocCount = 0;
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

// The call is counted before any early return, so the counters also run with nothing armed. With
// nth = 3, the first two matching calls proceed and the third fires; the fourth proceeds again
// unless fromThenOn is set.
Verdict Consult(OsCall call) {
    ++state.calls[static_cast<size_t>(call)];
    const OsFault& f = state.fault;
    if (f.nth == 0) return Verdict::Proceed;
    if (f.call != OsCall::Any && f.call != call) return Verdict::Proceed;
    bool transfer = call == OsCall::Read || call == OsCall::Write;
    // Leaving before matched rises keeps nth a count of reads and writes only, even when the fault
    // names Any.
    if (f.shortTransfer && !transfer) return Verdict::Proceed;
    ++state.matched;
    if (state.matched < f.nth || (state.matched > f.nth && !f.fromThenOn)) return Verdict::Proceed;
    state.fired = true;
    return f.shortTransfer ? Verdict::Short : Verdict::Fail;
}

uint32_t FaultError() { return state.fault.osError; }

bool Fails(OsCall call, uint16_t operation) {
    if (Consult(call) != Verdict::Fail) return false;
    RecordOsFailure(operation, FaultError());
    return true;
}

// The count is capped at 2^32 - 1 because moved is 32 bits wide, so a larger buffer is not
// transferred whole by one call. A short verdict halves the count rounding down: 7 bytes become 3,
// and 1 becomes 0.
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

// Unlike Fails, this records no failure; the error goes back only through osError, which is 0 when
// the call may proceed.
bool QueryFailed(OsCall call, uint32_t& osError) {
    osError = 0;
    if (Consult(call) != Verdict::Fail) return false;
    osError = FaultError();
    return true;
}

// Zero means give up. For a held file, retry 1 waits 25 ms, retry 10 waits 250 ms and retry 11
// gets 0; any other error gets 0 at once.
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

// Tries count from 1: with heldTries = 2, tries 1 and 2 fail and try 3 goes through. It consults
// nothing, so asking again for each try leaves the counters alone.
bool FaultFailsTry(bool callFailed, uint32_t tryNumber) {
    return callFailed && (state.fault.heldTries == 0 || tryNumber <= state.fault.heldTries);
}

bool Recording() { return changeRecorder != nullptr; }

// The names and bytes are views into the caller's memory, so a recorder must copy whatever it
// keeps after returning.
void RecordChange(OsChange::Kind kind, OsHandle handle, std::string_view name, std::string_view newName,
                  int64_t offset, std::span<const uint8_t> bytes, bool created) {
    if (changeRecorder == nullptr) return;
    OsChange change;
    change.kind = kind;
    change.handle = handle;
    change.created = created;
    change.name = name;
    change.newName = newName;
    change.offset = offset;
    change.bytes = bytes;
    changeRecorder(change, changeContext);
}

}  // namespace seam

void SetOsChangeRecorder(OsChangeRecorder recorder, void* context) {
    changeRecorder = recorder;
    changeContext = context;
}

void SetOsSleeper(OsSleeper newSleeper, void* context) {
    sleeper = newSleeper;
    sleeperContext = context;
}

void ArmOsFault(const OsFault& fault) {
    state.fault = fault;
    state.matched = 0;
    state.fired = false;
}

// This clears fired too, so OsFaultFired has to be asked before disarming.
void DisarmOsFaults() {
    state.fault = OsFault{};
    state.matched = 0;
    state.fired = false;
}

bool OsFaultFired() { return state.fired; }

uint64_t OsCallCount(OsCall call) {
    // Any is the enumerator after the last real call and has no slot in the array, so it is
    // answered by the sum.
    if (call != OsCall::Any) return state.calls[static_cast<size_t>(call)];
    uint64_t total = 0;
    for (uint64_t c : state.calls) total += c;
    return total;
}

// The matched counts stay, so an armed fault keeps its place in the sequence.
void ResetOsCounters() {
    state.calls.fill(0);
    state.allocCount = 0;
}

void ArmAllocFault(uint64_t nth, bool fromThenOn) {
    state.allocNth = nth;
    state.allocFromThenOn = fromThenOn;
    state.allocMatched = 0;
    state.allocFired = false;
}

void DisarmAllocFault() { ArmAllocFault(0, false); }

bool AllocFaultFired() { return state.allocFired; }

uint64_t AllocCount() { return state.allocCount; }

// Follows the same n-th rule as Consult, but with its own state, so an OS fault and an allocation
// fault can be armed together.
bool ConsultAllocFault() {
    ++state.allocCount;
    if (state.allocNth == 0) return false;
    ++state.allocMatched;
    if (state.allocMatched < state.allocNth || (state.allocMatched > state.allocNth && !state.allocFromThenOn))
        return false;
    state.allocFired = true;
    return true;
}

}  // namespace engine
