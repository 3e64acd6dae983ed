#pragma once
// The start-failure sentinels and codes, under the names the run sequence has always
// used; they live in their own package so that the steps below the supervisor tag their
// errors too.
#include "core/startfailure/startfailure.h"

namespace qv::supervisor {

using startfailure::ErrConfigUnreadable;
using startfailure::ErrConfigUnusable;
using startfailure::ErrHijackFailed;
using startfailure::ErrProvisionFailed;
using startfailure::ErrTunnelHandshakeFailed;
using startfailure::ErrTunnelLocalRoute;
using startfailure::ErrTunnelNotEstablished;
using startfailure::ErrTunnelUndeterminedLocalDial;
using startfailure::ErrTunnelUndeterminedUDPTransport;
using startfailure::ErrTunnelUnreachable;
using startfailure::ErrTUNOpenFailed;
using startfailure::ReadConfigFile;
using startfailure::StartFailureCode;
using startfailure::StartFailureRow;
using startfailure::StartFailureTable;
using startfailure::TaggedStartFailure;

}  // namespace qv::supervisor
