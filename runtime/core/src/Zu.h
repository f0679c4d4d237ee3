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
#include "ZuUncopyable.h"
#include "ZuMutex.h"
#include "ZuSemaphore.h"
#include "ZuEvent.h"
#include "ZuThread.h"
#include "ZuSchedule.h"
#include "ZuProcess.h"
#include "ZuIpAddress.h"
#include "ZuMacAddress.h"
#include "ZuIpV6Address.h"
#include "ZuFs.h"
#include "ZuFile.h"
#include "ZuDirectory.h"
#include "ZuMessageQueue.h"
#include "ZuWakeUpTimer.h"
#include "ZuSocket.h"
#include "ZuTarBall.h"
#include "ZuRs232.h"
#include "ZuEnvBlock.h"

#endif
