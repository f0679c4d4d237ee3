#ifndef TR_ERRORS_H
#define TR_ERRORS_H

#include "ZuDelegate.h"
#include "ZuFunctor.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

// The analyser's result: one slot per TR 101 290 indicator that the server publishes, and the
// subscribers that receive the whole set on every report and on every change of a slot.
//
// No lock: reports, clears and notifications run on the packet thread of the analyser. Only
// the updated flag is atomic; the slots are read by other threads only through the copies the
// subscribers make.

namespace Tr
{
class TrErrors
{
public:
    // One indicator. A clear slot keeps the PID, count, times and text of its latest report.
    struct Error_t
    {
        bool status = false;
        uint16_t pid = 0;
        size_t count = 0;
        time_t lastTime = 0;
        time_t firstTime = 0;
        std::string message;

        bool operator==(const Error_t& other) const;
        bool operator!=(const Error_t& other) const;
    };

    // The thirteen slots, in the order the status records list them.
    struct Errors_t
    {
        Error_t tsSyncLoss;
        Error_t syncByteError;
        Error_t patError;
        Error_t ccError;
        Error_t pmtError;
        Error_t pidError;
        Error_t transportError;
        Error_t crcError;
        Error_t pcrRepetitionError;
        Error_t pcrDiscontinuityError;
        Error_t pcrAccuracyError;
        Error_t ptsError;
        Error_t catError;
    };

    static const size_t SLOT_COUNT = 13;

    // The finer kinds the checks raise; each is counted in one slot.
    enum ErrorType_e
    {
        TS_SYNC_LOSS = 0,
        SYNC_BYTE_ERROR = 1,
        PAT_INTERVAL_ERROR = 2,
        PAT_TABLE_ID_ERROR = 3,
        PAT_SCRAMBLING_ERROR = 4,
        CC_ERROR = 5,
        PMT_INTERVAL_ERROR = 6,
        PMT_TABLE_ID_ERROR = 7,
        PMT_SCRAMBLING_ERROR = 8,
        PID_ERROR = 9,
        TRANSPORT_ERROR = 10,
        PAT_CRC_ERROR = 11,
        CAT_CRC_ERROR = 12,
        PMT_CRC_ERROR = 13,
        NIT_CRC_ERROR = 14,
        SDT_CRC_ERROR = 15,
        BAT_CRC_ERROR = 16,
        TOT_CRC_ERROR = 17,
        EIT_CRC_ERROR = 18,
        PCR_REPETITION_ERROR = 19,
        PCR_DISCONTINUITY_ERROR = 20,
        PCR_ACCURACY_ERROR = 21,
        PTS_ERROR = 22,
        CAT_TABLE_ID_ERROR = 23,
        CAT_SCRAMBLING_ERROR = 24
    };

    typedef Zu::CFunctor<void(const Errors_t&)> Subscriber_t;

    TrErrors();
    ~TrErrors();

    TrErrors(const TrErrors&) = delete;
    TrErrors& operator=(const TrErrors&) = delete;

    void Subscribe(Subscriber_t subscriber);
    void Unsubscribe(Subscriber_t subscriber);

    // One occurrence: counts it in the kind's slot, raises the slot and notifies, even when the
    // slot was already raised.
    void GenerateError(ErrorType_e kind, uint16_t pid, const std::string& message);

    // Sets a slot's status; notifies only when the status changes.
    void UpdateErrorStatus(ErrorType_e kind, bool status);

    // Zeroes every slot and notifies, always.
    void Reset();

    bool IsUpdated() const;

    // Clears the updated flag and returns a copy of the slots.
    Errors_t GetErrors();

    static void GenerateTime(Error_t& error);
    static void GenerateErrorInfo(Error_t& error, uint16_t pid, const std::string& message);
    static void OutputErrors(const Errors_t& errors);
    static void OutputError(const std::string& name, const Error_t& error);

    // The slot a kind counts in (0 to 12), or SLOT_COUNT for a kind out of range.
    static size_t GetSlotIndex(ErrorType_e kind);
    // Slot i of a set, 0 to 12, in the order of Errors_t.
    static const Error_t& GetSlot(const Errors_t& errors, size_t index);
    static Error_t& GetSlot(Errors_t& errors, size_t index);
    // The slot's name as the printed report shows it.
    static const std::string& GetSlotName(size_t index);

private:
    void Notify();

    Errors_t m_Errors;
    std::atomic<bool> m_Updated;
    Zu::CDelegate<void(const Errors_t&)> m_Delegate;
};
} // namespace Tr

#endif
