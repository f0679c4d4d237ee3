#ifndef ZU_SLICE_H
#define ZU_SLICE_H

#include "ZuPtrRef.h"

#include <cstdint>
#include <cstring>
#include <type_traits>

// A view of a reference-counted buffer. Media moves through the system as slices: handing one
// on costs one atomic increment and never copies the bytes. Copies share the bytes, so writing
// through one is seen through all; the buffer lives until the last view of it is gone.
//
// One slice value is used by one thread at a time; different slices of the same buffer may be
// copied and released on different threads at once.

namespace Zu
{
template<typename T>
class CSlice
{
public:
    typedef T Element_t;

    // The empty slice: no block, so copying or destroying it touches no count.
    CSlice() noexcept
        : m_pRef(nullptr)
        , m_pData(nullptr)
        , m_Size(0)
    {
    }

    // A new buffer of `size` elements, not initialised.
    explicit CSlice(uint64_t size)
        : m_pRef(nullptr)
        , m_pData(new T[size])
        , m_Size(size)
    {
        m_pRef = new CPtrRef(m_pData, &CPtrRef::Deleter_t<T[]>::Delete, &CPtrRef::Deleter_t<CPtrRef>::Delete);
    }

    // A view of `size` elements at `data` inside the buffer owned by `ref`. With addRef the
    // slice takes a holder of its own; without it, it takes over a holder the caller had.
    CSlice(CPtrRef* ref, T* data, uint64_t size, bool addRef = true) noexcept
        : m_pRef(ref)
        , m_pData(data)
        , m_Size(size)
    {
        if (addRef && m_pRef != nullptr)
        {
            m_pRef->AddRef();
        }
    }

    CSlice(const CSlice& other) noexcept
        : m_pRef(other.m_pRef)
        , m_pData(other.m_pData)
        , m_Size(other.m_Size)
    {
        if (m_pRef != nullptr)
        {
            m_pRef->AddRef();
        }
    }

    CSlice(CSlice&& other) noexcept
        : m_pRef(other.m_pRef)
        , m_pData(other.m_pData)
        , m_Size(other.m_Size)
    {
        other.m_pRef = nullptr;
        other.m_pData = nullptr;
        other.m_Size = 0;
    }

    ~CSlice()
    {
        CPtrRef::Release(m_pRef);
    }

    CSlice& operator=(const CSlice& other) noexcept
    {
        if (m_pRef != other.m_pRef)
        {
            // Take the new holder before dropping the old one: `other` may live inside the
            // buffer this slice keeps alive.
            if (other.m_pRef != nullptr)
            {
                other.m_pRef->AddRef();
            }
            CPtrRef::Release(m_pRef);
            m_pRef = other.m_pRef;
        }
        m_pData = other.m_pData;
        m_Size = other.m_Size;
        return *this;
    }

    CSlice& operator=(CSlice&& other) noexcept
    {
        if (this != &other)
        {
            CPtrRef* old = m_pRef;
            m_pRef = other.m_pRef;
            m_pData = other.m_pData;
            m_Size = other.m_Size;
            other.m_pRef = nullptr;
            other.m_pData = nullptr;
            other.m_Size = 0;
            CPtrRef::Release(old);
        }
        return *this;
    }

    // A new buffer holding a copy of `size` elements from `data`.
    static CSlice CopyOf(const T* data, uint64_t size)
    {
        static_assert(std::is_trivially_copyable<T>::value, "CopyOf copies raw elements");
        CSlice slice(size);
        if (size != 0)
        {
            std::memcpy(slice.m_pData, data, size * sizeof(T));
        }
        return slice;
    }

    // A view of part of this slice (one more holder on the same block). The range is clipped
    // to this slice, so a view never reaches outside the bytes it keeps alive.
    CSlice SubSlice(uint64_t offset, uint64_t size) const
    {
        if (offset > m_Size)
        {
            offset = m_Size;
        }
        if (size > m_Size - offset)
        {
            size = m_Size - offset;
        }
        return CSlice(m_pRef, m_pData + offset, size);
    }

    // A view of the first `size` elements (e.g. the bytes actually received into a buffer).
    CSlice Head(uint64_t size) const
    {
        return SubSlice(0, size);
    }

    // Drops the holder and becomes the empty slice.
    void Reset() noexcept
    {
        CPtrRef::Release(m_pRef);
        m_pRef = nullptr;
        m_pData = nullptr;
        m_Size = 0;
    }

    T* GetData() const noexcept
    {
        return m_pData;
    }

    uint64_t GetSize() const noexcept
    {
        return m_Size;
    }

    bool IsEmpty() const noexcept
    {
        return m_Size == 0;
    }

    CPtrRef* GetRef() const noexcept
    {
        return m_pRef;
    }

    T& operator[](uint64_t index) const noexcept
    {
        return m_pData[index];
    }

    T* begin() const noexcept
    {
        return m_pData;
    }

    T* end() const noexcept
    {
        return m_pData + m_Size;
    }

private:
    CPtrRef* m_pRef;
    T* m_pData;
    uint64_t m_Size;
};
} // namespace Zu

#endif
