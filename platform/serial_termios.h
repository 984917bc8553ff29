#pragma once
// The termios form of the port settings, apart from the port so it can be
// checked where a pseudo-terminal drops flags (a pty keeps no parity).
#include <termios.h>

#include "platform/serial_port.h"

namespace qvn::platform {

// The speed constant for a baud rate; false when termios has none.
bool SerialSpeed(int baudRate, speed_t* speed);
// Fills `t` for raw binary use: the speed, 8 data bits, the parity, 1 stop bit,
// receiver on, modem lines ignored, no flow control, no character processing,
// no special characters; a read returns as soon as one byte is there.
bool MakeRawTermios(const SerialSettings& settings, termios* t);

}  // namespace qvn::platform
