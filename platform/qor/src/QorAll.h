#ifndef QOR_ALL_H
#define QOR_ALL_H

// Everything of the media framework layer in one include.

// Transport-stream packets, clocks, sections, tables and PES
#include "QorPcr.h"
#include "QorTsPacket.h"
#include "QorStc.h"
#include "QorCrc32.h"
#include "QorSection.h"
#include "QorPsi.h"
#include "QorPesPacket.h"

// RTP, RTCP and the IPMX sender reports
#include "QorRtp.h"
#include "QorRtcp.h"

// Access units, codec information and their converters
#include "QorCodecInfo.h"
#include "QorAccessUnit.h"
#include "QorPacketizer.h"
#include "QorDefragmenter.h"
#include "QorDataExtractor.h"
#include "QorAudio.h"

// Stream builders
#include "QorProgram.h"
#include "QorTsContainer.h"
#include "QorTsTransportGenerator.h"
#include "QorTsRtTimestamper.h"
#include "QorSeamless.h"

// Calculators, plug-ins and transport modules
#include "QorCalculators.h"
#include "QorPlugin.h"
#include "QorModules.h"
#include "QorOutput.h"
#include "QorRtpInput.h"
#include "QorScopeExit.h"
#include "QorSharedScheduler.h"
#include "QorSrt.h"
#include "QorTsExtractor.h"
#include "QorArp.h"
#include "QorBufferPool.h"
#include "QorEthFrame.h"
#include "QorFecCorrector.h"
#include "QorFrameDropper.h"
#include "QorInput.h"
#include "QorIpmx.h"
#include "QorNetInput.h"
#include "QorNetOutput.h"
#include "QorNetRealTimeScheduler.h"
#include "QorNetTimeImpairer.h"
#include "QorNetTools.h"
#include "QorPluginFactory.h"
#include "QorPreciseScheduler.h"
#include "QorRtpCorrector.h"
#include "QorTsInputIp.h"
#include "QorTsNetEncapsulator.h"
#include "QorTsTimestampCalculator.h"

#endif
