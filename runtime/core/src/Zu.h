#ifndef ZU_H
#define ZU_H

// Everything of the portable runtime in one include.

#include "ZuAtomic.h"
#include "ZuTime.h"
#include "ZuPrintf.h"
#include "ZuPtrRef.h"
#include "ZuSlice.h"
#include "ZuSharedPtr.h"
#include "ZuFunctor.h"
#include "ZuDelegate.h"
#include "ZuSliceStitcher.h"

// The rest of the runtime, as far as it is present in this tree.
#if __has_include("ZuUncopyable.h")
#include "ZuUncopyable.h"
#endif
#if __has_include("ZuMutex.h")
#include "ZuMutex.h"
#endif
#if __has_include("ZuSemaphore.h")
#include "ZuSemaphore.h"
#endif
#if __has_include("ZuEvent.h")
#include "ZuEvent.h"
#endif
#if __has_include("ZuThread.h")
#include "ZuThread.h"
#endif
#if __has_include("ZuSchedule.h")
#include "ZuSchedule.h"
#endif
#if __has_include("ZuProcess.h")
#include "ZuProcess.h"
#endif
#if __has_include("ZuDaemon.h")
#include "ZuDaemon.h"
#endif
#if __has_include("ZuIpAddress.h")
#include "ZuIpAddress.h"
#endif
#if __has_include("ZuMacAddress.h")
#include "ZuMacAddress.h"
#endif
#if __has_include("ZuIpV6Address.h")
#include "ZuIpV6Address.h"
#endif
#if __has_include("ZuFs.h")
#include "ZuFs.h"
#endif
#if __has_include("ZuFile.h")
#include "ZuFile.h"
#endif
#if __has_include("ZuDirectory.h")
#include "ZuDirectory.h"
#endif
#if __has_include("ZuMappedMem.h")
#include "ZuMappedMem.h"
#endif
#if __has_include("ZuMessageQueue.h")
#include "ZuMessageQueue.h"
#endif

#endif
