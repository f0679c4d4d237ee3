#ifndef ZU_ATOMIC_H
#define ZU_ATOMIC_H

// Lock-free counters under every reference count of the runtime. They carry the full ordering
// of a locked instruction, so a count that reaches zero sees every write made by earlier holders.

namespace Zu
{
namespace Atomic
{

// True when *word held `expected`; it now holds `desired`. Otherwise the word is unchanged.
template<typename T>
inline bool CompareAndSwap(volatile T* word, T expected, T desired)
{
    return __atomic_compare_exchange_n(word, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

// Adds one and returns the new value (wraps modulo the word size). A single locked add gives
// the same result as a compare-and-swap loop without the retries under contention.
template<typename T>
inline T Increment(volatile T* word)
{
    return __atomic_add_fetch(word, static_cast<T>(1), __ATOMIC_SEQ_CST);
}

// Subtracts one and returns the new value (0 - 1 wraps to the largest value).
template<typename T>
inline T Decrement(volatile T* word)
{
    return __atomic_sub_fetch(word, static_cast<T>(1), __ATOMIC_SEQ_CST);
}

// Reads the word with the same ordering as the operations above.
template<typename T>
inline T Load(const volatile T* word)
{
    return __atomic_load_n(word, __ATOMIC_SEQ_CST);
}

} // namespace Atomic
} // namespace Zu

#endif
