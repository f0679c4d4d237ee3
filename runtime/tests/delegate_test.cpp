#include "ZuDelegate.h"
#include "ZuFunctor.h"
#include "ZuSlice.h"

#include <gtest/gtest.h>
#include "TestSupport/AllocationCounter.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace
{
typedef Zu::CDelegate<void(int)> IntDelegate;
typedef Zu::CFunctor<void(int)> IntFunctor;

// Subscribers that write their name into a shared log when called.
class Listener
{
public:
    Listener(const std::string& name, std::vector<std::string>* log)
        : m_Name(name)
        , m_pLog(log)
    {
    }

    void OnValue(int value)
    {
        m_pLog->push_back(m_Name + std::to_string(value));
        if (m_pOnCall != nullptr)
        {
            (this->*m_pOnCall)();
        }
    }

    IntFunctor Functor()
    {
        return Zu::MakeFunctor<&Listener::OnValue>(this);
    }

    void UnsubscribeSelf()
    {
        m_pDelegate->Unsubscribe(Functor());
    }
    void UnsubscribeOther()
    {
        m_pDelegate->Unsubscribe(m_pOther->Functor());
    }
    void SubscribeOther()
    {
        m_pDelegate->Subscribe(m_pOther->Functor());
    }

    std::string m_Name;
    std::vector<std::string>* m_pLog;
    void (Listener::*m_pOnCall)() = nullptr;
    IntDelegate* m_pDelegate = nullptr;
    Listener* m_pOther = nullptr;
};

class DelegateTest : public testing::Test
{
protected:
    DelegateTest()
        : a("A", &log)
        , b("B", &log)
        , c("C", &log)
    {
        for (Listener* l : {&a, &b, &c})
        {
            l->m_pDelegate = &delegate;
        }
    }

    std::vector<std::string> Notify(int value)
    {
        log.clear();
        delegate(value);
        return log;
    }

    std::vector<std::string> log;
    IntDelegate delegate;
    Listener a;
    Listener b;
    Listener c;
};

typedef std::vector<std::string> Log;

TEST_F(DelegateTest, OldestSubscriberIsCalledFirst)
{
    EXPECT_EQ(Log{}, Notify(0));
    delegate.Subscribe(a.Functor());
    delegate.Subscribe(b.Functor());
    delegate.Subscribe(c.Functor());
    EXPECT_EQ(3u, delegate.GetCount());
    EXPECT_EQ((Log{"A1", "B1", "C1"}), Notify(1));
    EXPECT_EQ((Log{"A2", "B2", "C2"}), Notify(2));

    EXPECT_TRUE(delegate.Unsubscribe(b.Functor()));
    EXPECT_EQ((Log{"A3", "C3"}), Notify(3));
    EXPECT_FALSE(delegate.Unsubscribe(b.Functor()));
    delegate.Clear();
    EXPECT_EQ(Log{}, Notify(4));
    EXPECT_TRUE(delegate.IsEmpty());
}

// Changes of the list made by a subscriber during a notification take effect from the next one;
// the current notification calls every subscriber it started with, exactly once.
TEST_F(DelegateTest, SubscribersChangingTheListDuringANotification)
{
    const struct
    {
        const char* name;
        Listener* actor;
        void (Listener::*action)();
        Listener* other;
        Log during;
        Log next;
    } cases[] = {
        {"A unsubscribes itself", &a, &Listener::UnsubscribeSelf, nullptr, {"A1", "B1", "C1"}, {"B2", "C2"}},
        {"B unsubscribes itself", &b, &Listener::UnsubscribeSelf, nullptr, {"A1", "B1", "C1"}, {"A2", "C2"}},
        {"C unsubscribes itself", &c, &Listener::UnsubscribeSelf, nullptr, {"A1", "B1", "C1"}, {"A2", "B2"}},
        {"A unsubscribes C, not yet called", &a, &Listener::UnsubscribeOther, &c, {"A1", "B1", "C1"}, {"A2", "B2"}},
        {"C unsubscribes A, already called", &c, &Listener::UnsubscribeOther, &a, {"A1", "B1", "C1"}, {"B2", "C2"}},
        {"B subscribes A again", &b, &Listener::SubscribeOther, &a, {"A1", "B1", "C1"}, {"A2", "B2", "C2", "A2"}},
    };
    for (const auto& t : cases)
    {
        SCOPED_TRACE(t.name);
        delegate.Clear();
        for (Listener* l : {&a, &b, &c})
        {
            l->m_pOnCall = nullptr;
            delegate.Subscribe(l->Functor());
        }
        t.actor->m_pOnCall = t.action;
        t.actor->m_pOther = t.other;
        EXPECT_EQ(t.during, Notify(1));
        t.actor->m_pOnCall = nullptr;
        EXPECT_EQ(t.next, Notify(2));
    }
}

// A subscriber that unsubscribes every subscriber, itself included, while the others still wait.
TEST_F(DelegateTest, ClearingTheListDuringANotification)
{
    struct Clearer
    {
        void OnValue(int)
        {
            m_pDelegate->Clear();
        }
        IntDelegate* m_pDelegate;
    } clearer{&delegate};
    delegate.Subscribe(a.Functor());
    delegate.Subscribe(Zu::MakeFunctor<&Clearer::OnValue>(&clearer));
    delegate.Subscribe(c.Functor());
    EXPECT_EQ((Log{"A1", "C1"}), Notify(1));
    EXPECT_EQ(Log{}, Notify(2));
}

// A consumer may tear its producer down from inside a notification (the last packet of a
// closing stream); the subscribers of that notification are still called.
TEST_F(DelegateTest, DelegateDestroyedDuringItsNotification)
{
    struct Destroyer
    {
        void OnValue(int)
        {
            delete m_pOwned;
            m_pOwned = nullptr;
        }
        IntDelegate* m_pOwned;
    };
    IntDelegate* owned = new IntDelegate;
    Destroyer destroyer{owned};
    owned->Subscribe(a.Functor());
    owned->Subscribe(Zu::MakeFunctor<&Destroyer::OnValue>(&destroyer));
    owned->Subscribe(c.Functor());
    (*owned)(1);
    EXPECT_EQ(nullptr, destroyer.m_pOwned);
    EXPECT_EQ((Log{"A1", "C1"}), log);
}

TEST_F(DelegateTest, DuplicateSubscriptionsAndUnsubscribeRemovesTheNewest)
{
    EXPECT_FALSE(delegate.Unsubscribe(a.Functor()));  // empty delegate: nothing happens

    delegate.Subscribe(a.Functor());
    delegate.Subscribe(a.Functor());
    EXPECT_EQ((Log{"A1", "A1"}), Notify(1));
    EXPECT_TRUE(delegate.Unsubscribe(a.Functor()));
    EXPECT_EQ((Log{"A2"}), Notify(2));
    delegate.Clear();

    // Same object and method, different holders: the more recent subscription goes, whatever
    // holder the argument has.
    Zu::CPtrRef* older = new Zu::CPtrRef(nullptr, nullptr, &Zu::CPtrRef::Deleter_t<Zu::CPtrRef>::Delete);
    Zu::CPtrRef* newer = new Zu::CPtrRef(nullptr, nullptr, &Zu::CPtrRef::Deleter_t<Zu::CPtrRef>::Delete);
    IntFunctor plain = a.Functor();
    delegate.Subscribe(IntFunctor(&a, plain.GetThunk(), older));
    delegate.Subscribe(IntFunctor(&a, plain.GetThunk(), newer));
    delegate.Subscribe(b.Functor());
    EXPECT_EQ(2u, older->GetCount());
    EXPECT_EQ(2u, newer->GetCount());
    EXPECT_TRUE(delegate.Unsubscribe(plain));
    EXPECT_EQ(2u, older->GetCount());
    EXPECT_EQ(1u, newer->GetCount());
    EXPECT_EQ((Log{"A3", "B3"}), Notify(3));
    delegate.Clear();
    EXPECT_EQ(1u, older->GetCount());
    older->DelRef();
    newer->DelRef();
}

// A one-shot subscriber bound with Zu::Bind that removes its own (last) subscription: its record
// must stay alive until its call returns.
TEST_F(DelegateTest, BoundSubscriberSurvivesRemovingItself)
{
    struct OneShot
    {
        void Fire(std::string tag, int value)
        {
            m_Seen.push_back(tag + std::to_string(value));
            m_pDelegate->Unsubscribe(m_Self);
            m_Self = IntFunctor();  // drop our own copy too: the snapshot is the last holder
            m_Seen.push_back(tag + " still here");
        }
        IntDelegate* m_pDelegate;
        IntFunctor m_Self;
        std::vector<std::string> m_Seen;
    } shot{&delegate, IntFunctor(), {}};

    // Wrap the two-argument method as a one-argument functor through a bound record.
    struct Adapter
    {
        void Call(int value)
        {
            m_pShot->Fire(m_Tag, value);
        }
        OneShot* m_pShot;
        std::string m_Tag;
    };
    Adapter* adapter = new Adapter{&shot, "once"};
    Zu::CPtrRef* ref = Zu::MakePtrRef(adapter);
    shot.m_Self = IntFunctor(adapter, Zu::MakeFunctor<&Adapter::Call>(adapter).GetThunk(), ref, false);
    delegate.Subscribe(shot.m_Self);
    delegate.Subscribe(a.Functor());

    EXPECT_EQ((Log{"A1"}), Notify(1));
    EXPECT_EQ((std::vector<std::string>{"once1", "once still here"}), shot.m_Seen);
    EXPECT_EQ((Log{"A2"}), Notify(2));
    EXPECT_EQ(1u, delegate.GetCount());
}

TEST_F(DelegateTest, NotificationAllocatesNothing)
{
    Zu::CFunctor<void(int)> bound[4];
    struct Sink
    {
        void OnValue(int value)
        {
            m_Sum += value;
        }
        long m_Sum = 0;
    } sink;
    for (int i = 0; i < 8; ++i)
    {
        delegate.Subscribe(Zu::MakeFunctor<&Sink::OnValue>(&sink));
    }
    // Subscribers with a holder (bound records) as well.
    Zu::CFunctor<void(int)> inner = Zu::MakeFunctor<&Sink::OnValue>(&sink);
    Zu::CDelegate<void()> tick;
    Zu::CDelegate<void(const Zu::CSlice<unsigned char>&, unsigned long)> bytes;
    for (int i = 0; i < 4; ++i)
    {
        tick.Subscribe(Zu::Bind(inner, i));
    }
    struct Receiver
    {
        void OnBytes(const Zu::CSlice<unsigned char>& slice, unsigned long left)
        {
            m_Total += slice.GetSize() + left;
        }
        uint64_t m_Total = 0;
    } receiver;
    bytes.Subscribe(Zu::MakeFunctor<&Receiver::OnBytes>(&receiver));
    Zu::CSlice<unsigned char> packet(188);

    const long before = TestSupport::t_ThreadAllocations;
    for (int i = 0; i < 1000; ++i)
    {
        delegate(1);
        tick();
        bytes(packet, 2);
    }
    const long during = TestSupport::t_ThreadAllocations - before;
    EXPECT_EQ(0, during);
    EXPECT_EQ(8000 + 6000, sink.m_Sum);
    EXPECT_EQ(190000u, receiver.m_Total);

    // Subscribing does allocate: the counter really sees allocations.
    delegate.Subscribe(a.Functor());
    EXPECT_GT(TestSupport::t_ThreadAllocations, before);
}

TEST_F(DelegateTest, CopiesChangeIndependently)
{
    delegate.Subscribe(a.Functor());
    IntDelegate copy = delegate;
    copy.Subscribe(b.Functor());
    EXPECT_EQ((Log{"A1"}), Notify(1));
    log.clear();
    copy(2);
    EXPECT_EQ((Log{"A2", "B2"}), log);
    delegate = copy;
    EXPECT_EQ((Log{"A3", "B3"}), Notify(3));
}

// Notifications on several producer threads at once, while a consumer thread subscribes and
// unsubscribes under the owner's lock, as producers serialise it.
TEST(DelegateThreadTest, ConcurrentNotificationsWithSerialisedChanges)
{
    struct Sink
    {
        void OnValue(int value)
        {
            m_Sum.fetch_add(value, std::memory_order_relaxed);
        }
        std::atomic<long> m_Sum{0};
    } sink;
    std::mutex lock;
    IntDelegate delegate;
    delegate.Subscribe(Zu::MakeFunctor<&Sink::OnValue>(&sink));
    Zu::CFunctor<void(int)> inner = Zu::MakeFunctor<&Sink::OnValue>(&sink);

    const int notifications = 2000;
    std::atomic<int> producing{2};
    std::thread changer([&] {
        // Keep changing the list until both producers are done, however they are scheduled.
        for (int i = 0; i < 100 || producing.load() > 0; ++i)
        {
            Zu::CFunctor<void()> unused = Zu::Bind(inner, i);  // holders made on another thread
            std::lock_guard<std::mutex> guard(lock);
            delegate.Subscribe(Zu::MakeFunctor<&Sink::OnValue>(&sink));
            delegate.Unsubscribe(Zu::MakeFunctor<&Sink::OnValue>(&sink));
        }
    });
    std::vector<std::thread> producers;
    for (int t = 0; t < 2; ++t)
    {
        producers.emplace_back([&] {
            for (int i = 0; i < notifications; ++i)
            {
                IntDelegate snapshot;
                {
                    std::lock_guard<std::mutex> guard(lock);
                    snapshot = delegate;  // a copy shares the list; calls may run outside the lock
                }
                snapshot(1);
            }
            --producing;
        });
    }
    for (std::thread& producer : producers)
    {
        producer.join();
    }
    changer.join();
    EXPECT_EQ(1u, delegate.GetCount());
    // Each notification saw the permanent subscriber, and at most the passing one too.
    EXPECT_GE(sink.m_Sum.load(), 2 * notifications);
    EXPECT_LE(sink.m_Sum.load(), 4 * notifications);
}

// Producers call the delegate itself, with no lock, while its owner keeps changing the list:
// a change must never free the array a call is about to hold (ASan and TSan watch this).
TEST(DelegateThreadTest, CallsRunWhileTheOwnerChangesTheList)
{
    struct Sink
    {
        void OnValue(int value)
        {
            m_Sum.fetch_add(value, std::memory_order_relaxed);
        }
        std::atomic<long> m_Sum{0};
    } sink, passing;
    IntDelegate delegate;
    delegate.Subscribe(Zu::MakeFunctor<&Sink::OnValue>(&sink));

    const int notifications = 20000;
    std::atomic<int> producing{2};
    std::thread changer([&] {
        for (int i = 0; i < 100 || producing.load() > 0; ++i)
        {
            delegate.Subscribe(Zu::MakeFunctor<&Sink::OnValue>(&passing));
            delegate.Unsubscribe(Zu::MakeFunctor<&Sink::OnValue>(&passing));
        }
    });
    std::vector<std::thread> producers;
    for (int t = 0; t < 2; ++t)
    {
        producers.emplace_back([&] {
            for (int i = 0; i < notifications; ++i)
            {
                delegate(1);
            }
            --producing;
        });
    }
    for (std::thread& producer : producers)
    {
        producer.join();
    }
    changer.join();
    EXPECT_EQ(1u, delegate.GetCount());
    EXPECT_EQ(2 * notifications, sink.m_Sum.load());
}
} // namespace
