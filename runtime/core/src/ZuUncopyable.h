#ifndef ZU_UNCOPYABLE_H
#define ZU_UNCOPYABLE_H

namespace Zu
{
// Base of classes whose objects own a resource and must never be copied.
class CUncopyable
{
protected:
    CUncopyable() = default;
    ~CUncopyable() = default;

private:
    CUncopyable(const CUncopyable&) = delete;
    CUncopyable& operator=(const CUncopyable&) = delete;
};
} // namespace Zu

#endif
