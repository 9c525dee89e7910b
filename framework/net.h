// Sockets and addresses, for the callers that use several of these parts at once. Each part has
// its own header: addresses.h (sockaddr_in values and their text), sockets.h (the socket
// wrappers), ctl_msg.h (descriptor passing), interfaces.h (the host's interfaces) and routes.h
// (the interface and local address towards a destination).
#pragma once

#include "framework/addresses.h"
#include "framework/ctl_msg.h"
#include "framework/interfaces.h"
#include "framework/routes.h"
#include "framework/sockets.h"
