// The SIP stack's headers in the order they need: its time header uses struct timeval and
// time_t without including them.
#pragma once

#include "sipua/osip-additions/osip.h"

#include <sys/time.h>

#include <ctime>

#include <osip2/osip.h>
#include <osip2/osip_dialog.h>
#include <osipparser2/osip_message.h>
#include <osipparser2/sdp_message.h>
