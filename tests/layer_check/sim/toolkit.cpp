// The simulator with a toolkit header and a logic header.
#include <QTcpSocket>

#include "discovery/scanner.h"
#include "protocol/frame.h"
