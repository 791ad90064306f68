#pragma once
// What the setup page does with a reply: acts on the command it awaited, shows the device's
// identity from a link reply and fills the editors from it once per showing, and finishes the
// firmware update from the verify reply.

#include "protocol/frame.h"
#include "setup_page/setup_context.h"

namespace kvr {

// `reply` holds the bytes received (1 to 512); bytes beyond it read as 0.
void DecodeSetupReply(SetupContext& ctx, ByteView reply);

// Puts DeviceSettings into the editors (access point, station, Wi-Fi mode, location, Modbus port,
// static address). The keys are never put into an editor.
void FillEditors(FormView& view, const DeviceInfo& settings);

}  // namespace kvr
