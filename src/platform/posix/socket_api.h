// The system's socket and name-lookup declarations, for the portable files that use the calls
// POSIX and Winsock share (getaddrinfo, inet_ntop). The build puts this folder on their include
// path.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
