// The system's socket headers on Windows, for net_common.cpp.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
