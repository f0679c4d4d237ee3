// The subscriber list between producers and routes: snapshot semantics of a call, changes from
// inside a call, and changes on other threads while producers deliver (run under TSan too).

#include "ConcurrentDelegate.h"


#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{
typedef ConcurrentDelegate<void(int)> IntList_t;

class Recorder
{
public:
    explicit Recorder(std::vector<std::string>* log, const std::string& name)
        : m_pLog(log)
        , m_Name(name)
    {
    }

    void OnValue(int value)
    {
        m_pLog->push_back(m_Name + ":" + std::to_string(value));
    }

    Zu::CFunctor<void(int)> Functor()
    {
        return Zu::MakeFunctor<&Recorder::OnValue>(this);
    }

private:
    std::vector<std::string>* m_pLog;
    std::string m_Name;
};

// Changes the list it belongs to from inside a call.
class SelfEditor
{
public:
    SelfEditor(IntList_t& list, Recorder& added)
        : m_Calls(0)
        , m_List(list)
        , m_Added(added)
    {
    }

    void OnValue(int)
    {
        ++m_Calls;
        m_List.Unsubscribe(Functor());
        m_List.Subscribe(m_Added.Functor());
    }

    Zu::CFunctor<void(int)> Functor()
    {
        return Zu::MakeFunctor<&SelfEditor::OnValue>(this);
    }

    int m_Calls;

private:
    IntList_t& m_List;
    Recorder& m_Added;
};
} // namespace

TEST(SubscriberList, CallsOldestFirstAndRemovesOneEqualSubscriptionAtATime)
{
    std::vector<std::string> log;
    Recorder a(&log, "a");
    Recorder b(&log, "b");
    IntList_t list;
    list.Subscribe(a.Functor());
    list.Subscribe(b.Functor());
    list.Subscribe(a.Functor());
    EXPECT_EQ(3u, list.GetCount());
    list(1);
    EXPECT_EQ((std::vector<std::string>{"a:1", "b:1", "a:1"}), log);

    Recorder never(&log, "never");
    EXPECT_FALSE(list.Unsubscribe(never.Functor()));
    EXPECT_EQ(3u, list.GetCount());

    EXPECT_TRUE(list.Unsubscribe(a.Functor()));
    log.clear();
    list(2);
    EXPECT_EQ((std::vector<std::string>{"b:2", "a:2"}), log);
    EXPECT_TRUE(list.Unsubscribe(a.Functor()));
    EXPECT_FALSE(list.Unsubscribe(a.Functor()));
    EXPECT_TRUE(list.Unsubscribe(b.Functor()));
    EXPECT_TRUE(list.IsEmpty());
    log.clear();
    list(3);
    EXPECT_TRUE(log.empty());
}

TEST(SubscriberList, ChangesFromInsideACallTakeEffectFromTheNextCall)
{
    std::vector<std::string> log;
    IntList_t list;
    Recorder added(&log, "added");
    Recorder last(&log, "last");
    SelfEditor editor(list, added);
    list.Subscribe(editor.Functor());
    list.Subscribe(last.Functor());

    // The editor removes itself and adds "added": this call still reaches "last" and not
    // "added".
    list(1);
    EXPECT_EQ(1, editor.m_Calls);
    EXPECT_EQ((std::vector<std::string>{"last:1"}), log);

    log.clear();
    list(2);
    EXPECT_EQ(1, editor.m_Calls);
    EXPECT_EQ((std::vector<std::string>{"last:2", "added:2"}), log);
}

TEST(SubscriberList, UnsubscribeWaitsForACallInProgressOnAnotherThread)
{
    IntList_t list;
    std::atomic<bool> inCall(false);
    std::atomic<bool> release(false);
    std::atomic<int> callsAfterRemoval(0);
    std::atomic<bool> removed(false);

    struct Blocker
    {
        std::atomic<bool>* inCall;
        std::atomic<bool>* release;
        std::atomic<bool>* removed;
        std::atomic<int>* callsAfterRemoval;
        void OnValue(int)
        {
            if (removed->load())
            {
                ++*callsAfterRemoval;
            }
            inCall->store(true);
            while (!release->load())
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    } blocker{&inCall, &release, &removed, &callsAfterRemoval};
    const Zu::CFunctor<void(int)> functor = Zu::MakeFunctor<&Blocker::OnValue>(&blocker);
    list.Subscribe(functor);

    std::thread producer([&] { list(1); });
    while (!inCall.load())
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::atomic<bool> unsubscribed(false);
    std::thread configuration([&] {
        list.Unsubscribe(functor);
        removed = true;
        unsubscribed = true;
    });
    // The removal cannot complete while the call it must outlast is held.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(unsubscribed.load());
    release = true;
    configuration.join();
    producer.join();
    EXPECT_TRUE(unsubscribed.load());

    list(2);
    EXPECT_EQ(0, callsAfterRemoval.load());
}

// Subscribers are created, subscribed, unsubscribed and destroyed on one thread while three
// producers call the list without pause: a removed subscriber must never be reached after
// Unsubscribe returned (it is destroyed right then), and every call must see a whole list.
TEST(SubscriberList, SubscribersComeAndGoWhileProducersDeliver)
{
    struct Subscriber
    {
        // Cleared when the subscriber is given up.
        std::atomic<uint32_t> magic{0x600DF00D};
        std::atomic<uint64_t> calls{0};
        std::atomic<uint64_t>* badCalls;
        void OnValue(int)
        {
            if (magic.load() != 0x600DF00D)
            {
                ++*badCalls;
            }
            ++calls;
        }
    };

    IntList_t list;
    std::atomic<bool> stop(false);
    std::atomic<uint64_t> badCalls(0);
    std::atomic<uint64_t> deliveries(0);
    Subscriber permanent;
    permanent.badCalls = &badCalls;
    list.Subscribe(Zu::MakeFunctor<&Subscriber::OnValue>(&permanent));

    std::vector<std::thread> producers;
    for (int p = 0; p < 3; ++p)
    {
        producers.emplace_back([&, p] {
            int value = 0;
            while (!stop.load())
            {
                list(p * 1000000 + value++);
                ++deliveries;
            }
        });
    }

    std::mt19937 random(7);
    std::vector<std::unique_ptr<Subscriber>> live;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    uint64_t changes = 0;
    while (std::chrono::steady_clock::now() < end || changes < 200)
    {
        if (live.empty() || (live.size() < 8 && random() % 2 == 0))
        {
            std::unique_ptr<Subscriber> subscriber(new Subscriber());
            subscriber->badCalls = &badCalls;
            list.Subscribe(Zu::MakeFunctor<&Subscriber::OnValue>(subscriber.get()));
            live.push_back(std::move(subscriber));
        }
        else
        {
            const size_t index = random() % live.size();
            ASSERT_TRUE(list.Unsubscribe(Zu::MakeFunctor<&Subscriber::OnValue>(live[index].get())));
            live[index]->magic = 0;
            live.erase(live.begin() + static_cast<long>(index));
        }
        ++changes;
    }
    stop = true;
    for (std::thread& producer : producers)
    {
        producer.join();
    }
    EXPECT_EQ(0u, badCalls.load());
    EXPECT_EQ(live.size() + 1, list.GetCount());
    EXPECT_EQ(deliveries.load(), permanent.calls.load());
}

// A producer whose subscriber removes itself while another thread keeps changing the list: the
// change from inside the call must not wait for itself, and the array it leaves must outlive
// the call.
TEST(SubscriberList, SelfRemovalRacesOtherChanges)
{
    IntList_t list;
    std::atomic<bool> stop(false);
    std::atomic<uint64_t> selfRemovals(0);

    struct OneShot
    {
        IntList_t* list;
        std::atomic<uint64_t>* removals;
        void OnValue(int)
        {
            if (list->Unsubscribe(Zu::MakeFunctor<&OneShot::OnValue>(this)))
            {
                ++*removals;
            }
        }
    } oneShot{&list, &selfRemovals};

    struct Idle
    {
        void OnValue(int)
        {
        }
    } idle;

    std::thread other([&] {
        while (!stop.load())
        {
            list.Subscribe(Zu::MakeFunctor<&Idle::OnValue>(&idle));
            list.Unsubscribe(Zu::MakeFunctor<&Idle::OnValue>(&idle));
        }
    });
    for (int round = 0; round < 2000; ++round)
    {
        list.Subscribe(Zu::MakeFunctor<&OneShot::OnValue>(&oneShot));
        list(round);
        list(round);
    }
    stop = true;
    other.join();
    EXPECT_EQ(2000u, selfRemovals.load());
    EXPECT_EQ(0u, list.GetCount());
}
