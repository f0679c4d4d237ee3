/*
 * Keeps one error record per slot for the analyser's error kinds. KIND_SLOT maps each reported
 * kind to a slot index, and SLOT_MEMBERS turns that index into the matching Error_t member of
 * Errors_t. GenerateError adds a report to the slot's record, while UpdateErrorStatus only sets or
 * clears its status flag. Each change goes through Notify, which sets the updated flag and passes
 * the whole record set to the subscribers. GetErrors clears that flag and returns the records by
 * value, and OutputErrors prints every slot that has at least one report.
 */
#include "TrErrors.h"

#include "ZuPrintf.h"

#include <array>

namespace Tr
{
namespace
{
// Slot of each kind, in the order of ErrorType_e.
const unsigned char KIND_SLOT[25] = {
    0,                      // TS_SYNC_LOSS
    1,                      // SYNC_BYTE_ERROR
    2, 2, 2,                // PAT interval, table id, scrambling
    3,                      // CC_ERROR
    4, 4, 4,                // PMT interval, table id, scrambling
    5,                      // PID_ERROR
    6,                      // TRANSPORT_ERROR
    7, 7, 7, 7, 7, 7, 7, 7, // the eight CRC kinds
    8,                      // PCR_REPETITION_ERROR
    9,                      // PCR_DISCONTINUITY_ERROR
    10,                     // PCR_ACCURACY_ERROR
    11,                     // PTS_ERROR
    12, 12                  // CAT table id, scrambling
};

// A pointer to a member of Errors_t, so that a table indexed by slot can pick the field.
typedef TrErrors::Error_t TrErrors::Errors_t::*SlotMember_t;

// The order must match the slot numbers used in KIND_SLOT and the names in GetSlotName. For
// example, slot 7 is crcError and is named "CRC error".
const SlotMember_t SLOT_MEMBERS[TrErrors::SLOT_COUNT] = {
    &TrErrors::Errors_t::tsSyncLoss,
    &TrErrors::Errors_t::syncByteError,
    &TrErrors::Errors_t::patError,
    &TrErrors::Errors_t::ccError,
    &TrErrors::Errors_t::pmtError,
    &TrErrors::Errors_t::pidError,
    &TrErrors::Errors_t::transportError,
    &TrErrors::Errors_t::crcError,
    &TrErrors::Errors_t::pcrRepetitionError,
    &TrErrors::Errors_t::pcrDiscontinuityError,
    &TrErrors::Errors_t::pcrAccuracyError,
    &TrErrors::Errors_t::ptsError,
    &TrErrors::Errors_t::catError,
};

// localtime_r fills the caller's struct rather than a shared one. tm_year counts from 1900 and
// tm_mon from 0, hence the offsets.
void PrintTime(const char* label, time_t when)
{
    struct tm local = {};
    localtime_r(&when, &local);
    Zu::MyPrintf("%s: %04d-%02d-%02d %02d:%02d:%02d",
                 label,
                 local.tm_year + 1900,
                 local.tm_mon + 1,
                 local.tm_mday,
                 local.tm_hour,
                 local.tm_min,
                 local.tm_sec);
}
} // namespace

bool TrErrors::Error_t::operator==(const Error_t& other) const
{
    // Every field takes part, so a record with only a new time or message compares unequal.
    return status == other.status && pid == other.pid && count == other.count && lastTime == other.lastTime &&
           firstTime == other.firstTime && message == other.message;
}

bool TrErrors::Error_t::operator!=(const Error_t& other) const
{
    return !(*this == other);
}

TrErrors::TrErrors()
    : m_Errors()
    , m_Updated(false)
    , m_Delegate()
{
}

TrErrors::~TrErrors()
{
    m_Delegate.Clear();
}

void TrErrors::Subscribe(Subscriber_t subscriber)
{
    m_Delegate.Subscribe(subscriber);
}

void TrErrors::Unsubscribe(Subscriber_t subscriber)
{
    m_Delegate.Unsubscribe(subscriber);
}

size_t TrErrors::GetSlotIndex(ErrorType_e kind)
{
    // sizeof gives the entry count here because each entry is one byte. Kind 11, the first CRC
    // kind, maps to slot 7, while any kind from 25 up yields SLOT_COUNT, meaning no slot.
    const unsigned int value = static_cast<unsigned int>(kind);
    return value < sizeof(KIND_SLOT) ? KIND_SLOT[value] : SLOT_COUNT;
}

const TrErrors::Error_t& TrErrors::GetSlot(const Errors_t& errors, size_t index)
{
    return errors.*SLOT_MEMBERS[index];
}

TrErrors::Error_t& TrErrors::GetSlot(Errors_t& errors, size_t index)
{
    return errors.*SLOT_MEMBERS[index];
}

const std::string& TrErrors::GetSlotName(size_t index)
{
    static const std::array<std::string, SLOT_COUNT> NAMES = {"Ts sync loss",
                                                              "Sync byte error",
                                                              "PAT error",
                                                              "CC error",
                                                              "PMT error",
                                                              "PID error",
                                                              "Transport error",
                                                              "CRC error",
                                                              "PCR repetition error",
                                                              "PCR discontinuity error",
                                                              "PCR accuracy error",
                                                              "PTS error",
                                                              "CAT error"};
    return NAMES[index];
}

void TrErrors::GenerateError(ErrorType_e kind, uint16_t pid, const std::string& message)
{
    const size_t slot = GetSlotIndex(kind);
    // An unmapped kind changes no record, yet subscribers are still notified.
    if (slot < SLOT_COUNT)
    {
        GenerateErrorInfo(GetSlot(m_Errors, slot), pid, message);
    }
    Notify();
}

void TrErrors::UpdateErrorStatus(ErrorType_e kind, bool status)
{
    const size_t slot = GetSlotIndex(kind);
    if (slot >= SLOT_COUNT)
    {
        return;
    }
    Error_t& error = GetSlot(m_Errors, slot);
    // An unchanged status sends no notification, so subscribers hear only of actual transitions.
    if (error.status == status)
    {
        return;
    }
    error.status = status;
    Notify();
}

void TrErrors::Reset()
{
    // All counts, times and messages go back to their defaults, and subscribers are told.
    m_Errors = Errors_t();
    Notify();
}

bool TrErrors::IsUpdated() const
{
    return m_Updated.load();
}

TrErrors::Errors_t TrErrors::GetErrors()
{
    // Reading clears the flag, so IsUpdated then reports only changes made after this call.
    m_Updated.store(false);
    return m_Errors;
}

void TrErrors::GenerateTime(Error_t& error)
{
    const time_t now = time(nullptr);
    error.lastTime = now;
    // The first time is set only while it is still zero or negative, so it keeps the earliest
    // report until Reset.
    if (error.firstTime <= 0)
    {
        error.firstTime = now;
    }
}

void TrErrors::GenerateErrorInfo(Error_t& error, uint16_t pid, const std::string& message)
{
    // The count accumulates across reports, but pid and message keep only the latest one. The
    // status stays set until UpdateErrorStatus clears it.
    ++error.count;
    error.pid = pid;
    error.status = true;
    error.message = message;
    GenerateTime(error);
}

void TrErrors::OutputErrors(const Errors_t& errors)
{
    for (size_t i = 0; i < SLOT_COUNT; ++i)
    {
        OutputError(GetSlotName(i), GetSlot(errors, i));
    }
}

void TrErrors::OutputError(const std::string& name, const Error_t& error)
{
    // Slots that were never reported print nothing. This also keeps the zero times of unreported
    // slots out of the output.
    if (error.count == 0)
    {
        return;
    }
    Zu::MyPrintf(" ");
    Zu::MyPrintf("Error type: %s", name.c_str());
    PrintTime("First Time", error.firstTime);
    PrintTime("Last Time", error.lastTime);
    Zu::MyPrintf("Error count: %zu", error.count);
    Zu::MyPrintf("Error message: %s", error.message.c_str());
    Zu::MyPrintf(" ");
}

void TrErrors::Notify()
{
    // The flag is set before the subscribers run, with the current records.
    m_Updated.store(true);
    m_Delegate(m_Errors);
}
} // namespace Tr
