/*
 * Tests Zu::CFunctor, which pairs an object pointer with a thunk that calls one member function on
 * it. Thunks come either from the internal factory Wrapper templates or from MakeFunctor. Bind
 * copies a functor and its argument into a reference-counted record reached through GetRef, so the
 * bound call can outlive the scope that made it. Counter and Reconnector are plain targets whose
 * fields the tests read back. Token counts its live copies in a shared int, which shows when a
 * record frees its stored value.
 */
#include "ZuFunctor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
// Each member leaves a trace in a field. Join and Enabled read m_Ticks, so their results depend on
// how often Tick ran before them.
class Counter
{
public:
    void Tick()
    {
        ++m_Ticks;
    }
    int Add(int value)
    {
        m_Total += value;
        return m_Total;
    }
    std::string Join(const std::string& a, int b) const
    {
        return a + ":" + std::to_string(b + m_Ticks);
    }
    bool Enabled() const
    {
        return m_Ticks > 0;
    }
    void Take(const std::string& text)
    {
        m_Texts.push_back(text);
    }

    int m_Ticks = 0;
    int m_Total = 0;
    std::vector<std::string> m_Texts;
};

TEST(FunctorTest, MemberFunctorsCallTheirObject)
{
    Counter counter;
    // The factory name's digit matches the argument count: 0 for Tick, 1 for Add, 2 for Join. Its
    // template parameters repeat the class, the return type and the argument types.
    Zu::CFunctor<void()> tick(&counter, &Zu::INTERNAL::CMemberFunctorFactory0<Counter, void>::Wrapper<&Counter::Tick>);
    Zu::CFunctor<int(int)> add(&counter,
                               &Zu::INTERNAL::CMemberFunctorFactory1<Counter, int, int>::Wrapper<&Counter::Add>);
    Zu::CFunctor<std::string(const std::string&, int)> join(
        &counter,
        &Zu::INTERNAL::CMemberFunctorFactory2<Counter, std::string, const std::string&, int>::Wrapper<&Counter::Join>);
    Zu::CFunctor<bool()> enabled = Zu::MakeFunctor<&Counter::Enabled>(&counter);

    EXPECT_FALSE(enabled());
    tick();
    Zu::CFunctor<void()> copy = tick;
    copy();
    // The copy calls the same object as tick, so one call through each gives 2.
    EXPECT_EQ(2, counter.m_Ticks);
    EXPECT_TRUE(enabled());
    // m_Total accumulates across calls: 0 + 5 = 5, then 5 + 7 = 12.
    EXPECT_EQ(5, add(5));
    EXPECT_EQ(12, add(7));
    // Join adds m_Ticks (2) to its argument: 10 + 2 gives "pid:12".
    EXPECT_EQ("pid:12", join("pid", 10));
    // A functor made straight from a member function has no holder record.
    EXPECT_EQ(nullptr, tick.GetRef());

    // MakeFunctor gives the same thunk as the spelled-out factory.
    EXPECT_TRUE(Zu::MakeFunctor<&Counter::Add>(&counter) == add);
}

TEST(FunctorTest, EqualityComparesThunkAndObjectOnly)
{
    Counter a;
    Counter b;
    Zu::CFunctor<void()> aTick = Zu::MakeFunctor<&Counter::Tick>(&a);
    // Equal only when both the thunk and the object match. The same method on another object, as
    // in the next two checks, compares unequal.
    EXPECT_TRUE(aTick == Zu::MakeFunctor<&Counter::Tick>(&a));
    EXPECT_FALSE(aTick == Zu::MakeFunctor<&Counter::Tick>(&b));
    EXPECT_FALSE(Zu::MakeFunctor<&Counter::Add>(&a) == Zu::MakeFunctor<&Counter::Add>(&b));

    // Same object and method but a holder of its own: still equal.
    Zu::CPtrRef* ref = new Zu::CPtrRef(nullptr, nullptr, &Zu::CPtrRef::Deleter_t<Zu::CPtrRef>::Delete);
    // The count of 1 checked below shows that this constructor, given false, does not add a
    // reference to ref.
    Zu::CFunctor<void()> held(&a, aTick.GetThunk(), ref, false);
    // The holder record plays no part in equality.
    EXPECT_TRUE(held == aTick);
    EXPECT_EQ(1u, ref->GetCount());
}

TEST(FunctorTest, EmptyFunctorDoesNothing)
{
    // A default-constructed functor has no target. Calling it does nothing, and a call that
    // returns a value yields 0, as zero() shows.
    Zu::CFunctor<void(int)> none;
    EXPECT_FALSE(none.IsValid());
    none(3);
    Zu::CFunctor<int()> zero;
    EXPECT_EQ(0, zero());

    Counter counter;
    Zu::CFunctor<void()> tick = Zu::MakeFunctor<&Counter::Tick>(&counter);
    // Moving takes the target away, leaving the source invalid.
    Zu::CFunctor<void()> moved(std::move(tick));
    EXPECT_FALSE(tick.IsValid());
    moved();
    EXPECT_EQ(1, counter.m_Ticks);
}

// A bound value that counts its copies and destructions.
struct Token
{
    // Each constructor adds one to *alive and the destructor takes one away, so *alive counts the
    // Tokens in existence.
    Token(int value, int* alive)
        : m_Value(value)
        , m_pAlive(alive)
    {
        ++*m_pAlive;
    }
    Token(const Token& other)
        : m_Value(other.m_Value)
        , m_pAlive(other.m_pAlive)
    {
        ++*m_pAlive;
    }
    ~Token()
    {
        --*m_pAlive;
    }
    // With assignment deleted, only copies and destructions change the count.
    Token& operator=(const Token&) = delete;

    int m_Value;
    int* m_pAlive;
};

class Reconnector
{
public:
    void Reconnect(const Token& link)
    {
        m_Links.push_back(link.m_Value);
    }
    std::vector<int> m_Links;
};

TEST(BindTest, BoundFunctorOutlivesItsMaker)
{
    Reconnector reconnector;
    int alive = 0;
    std::vector<Zu::CFunctor<void()>> schedule;
    {
        // Bind copies the handler and the token into a new record, whose count starts at 1.
        // Copying the bound functor into schedule shares that record and raises the count to 2.
        Zu::CFunctor<void(const Token&)> handler = Zu::MakeFunctor<&Reconnector::Reconnect>(&reconnector);
        Token link(2, &alive);
        Zu::CFunctor<void()> bound = Zu::Bind(handler, link);
        ASSERT_NE(nullptr, bound.GetRef());
        EXPECT_EQ(1u, bound.GetRef()->GetCount());
        schedule.push_back(bound);
        EXPECT_EQ(2u, bound.GetRef()->GetCount());
    }
    // The maker's copy, the handler and the token are gone; the record kept its own token.
    EXPECT_EQ(1, alive);
    // Each call passes the record's own token, so the value 2 is pushed twice.
    schedule[0]();
    schedule[0]();
    EXPECT_EQ((std::vector<int>{2, 2}), reconnector.m_Links);

    schedule.clear();
    EXPECT_EQ(0, alive);  // last copy gone: the record and its value are freed
}

TEST(BindTest, BindingABoundFunctorHoldsTheInnerRecord)
{
    Counter counter;
    Zu::CFunctor<void(const std::string&)> take = Zu::MakeFunctor<&Counter::Take>(&counter);
    Zu::CFunctor<void()> outer;
    {
        std::string text = "first";
        // Bind copies the string into the record, so changing text afterwards does not reach the
        // bound call.
        Zu::CFunctor<void()> bound = Zu::Bind(take, text);
        text = "changed";  // stored by value, not by reference
        Zu::CFunctor<int(int)> add = Zu::MakeFunctor<&Counter::Add>(&counter);
        // The explicit signature picks Add's form for Bind. m_Total is still 0, so the call gives
        // 0 + 4 = 4.
        Zu::CFunctor<int()> addFour = Zu::Bind<int(int)>(add, 4);
        EXPECT_EQ(4, addFour());
        // outer shares bound's record, which keeps it alive once bound leaves the scope.
        outer = bound;
    }
    outer();
    EXPECT_EQ(std::vector<std::string>{"first"}, counter.m_Texts);
    // bound's reference went away with the scope, leaving outer as the only holder.
    EXPECT_EQ(1u, outer.GetRef()->GetCount());
}
} // namespace
