// The engine-wide status and the record of OS failures.
#include "engine/status.h"

#include <cassert>
#include <cerrno>

#include "engine/os.h"

namespace engine {

// Keeps one engine-wide outcome in shared globals. An OS failure is first recorded in the Last
// pair, and CaptureOsFailure copies it to the Reported pair. KeepFirstFailure saves everything but
// the Last pair around clean-up steps.
void ResetStatus() {
    StatusOk = true;
    StatusCode = 0;
    ReportedOsFunction = 0;
    ReportedOsError = 0;
    DamageReason = nullptr;
}

// Reads errno, so no call that may change it can come between the OS failure and this.
bool RecordOsFailure(uint16_t operation) { return RecordOsFailure(operation, TranslateHostError(errno)); }

bool RecordOsFailure(uint16_t operation, uint32_t osError) {
    LastOsFunction = operation;
    LastOsError = osError;
    return false;
}

void CaptureOsFailure() {
    if (ReportedOsError != 0) return;
    ReportedOsFunction = LastOsFunction;
    ReportedOsError = LastOsError;
}

void Fail(int32_t code) {
    StatusOk = false;
    StatusCode = code;
}

void FailDamaged(const char* reason) { FailDamaged(CodeDamagedTable, reason); }

void FailDamaged(int32_t code, const char* reason) {
    Fail(code);
    // After 10170 and then 10190 the code is 10190, but the first reason stays.
    if (DamageReason == nullptr) DamageReason = reason;
}

void Finish(int32_t code) {
    StatusCode = code;
    StatusOk = (code == 0);
}

KeepFirstFailure::KeepFirstFailure(Steps steps)
    : steps_(steps), ok_(StatusOk), code_(StatusCode), reportedFunction_(ReportedOsFunction),
      reportedError_(ReportedOsError), reason_(DamageReason) {
    // Must follow the initializers, which copy the globals this clears.
    ResetStatus();  // the steps run: they start from a clean status
}

KeepFirstFailure::~KeepFirstFailure() {
    if (!active_) return;
    if (ok_ && steps_ == Steps::Reported) return;
    StatusOk = ok_;
    StatusCode = code_;
    ReportedOsFunction = reportedFunction_;
    ReportedOsError = reportedError_;
    DamageReason = reason_;
}

void KeepFirstFailure::EndWith(int32_t code) {
    // Without this, EndWith(0) under Reported would make the destructor return early and leave the
    // steps' outcome standing.
    steps_ = Steps::Ignored;
    code_ = code;
    ok_ = (code == 0);
}

void KeepFirstFailure::YieldToStepFailure() { active_ = false; }

void AssertStatusConsistent() { assert(StatusOk == (StatusCode == 0)); }

}  // namespace engine
