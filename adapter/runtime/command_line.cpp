#include "runtime/command_line.hpp"

#include <cstring>

#include "runtime/device_identity.hpp"

CommandLine eips_parseCommandLine(int argc, char** argv) {
  CommandLine cl;
  bool haveInterface = false;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (!optionsEnded && arg[0] == '-' && arg[1] != '\0') {
      if (std::strcmp(arg, "--") == 0) {
        optionsEnded = true;
      } else if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
        cl.action = CommandLine::Action::Help;
        return cl;
      } else if (std::strcmp(arg, "--version") == 0) {
        cl.action = CommandLine::Action::Version;
        return cl;
      } else if (std::strcmp(arg, "-f") == 0 || std::strcmp(arg, "--foreground") == 0) {
        cl.foreground = true;
      } else if (std::strcmp(arg, "-d") == 0 || std::strcmp(arg, "--debug") == 0) {
        cl.debug = true;
      } else {
        cl.action = CommandLine::Action::Error;
        cl.badOption = arg;
        return cl;
      }
      continue;
    }
    if (!haveInterface) {
      cl.interfaceName = arg;
      haveInterface = true;
    }
  }
  return cl;
}

void eips_printUsage(std::FILE* to) {
  std::fputs(
      "Usage: zrm20eip [-f|--foreground] [-d|--debug] [interface]\n"
      "       zrm20eip -h|--help\n"
      "       zrm20eip --version\n"
      "\n"
      "EtherNet/IP adapter of the ZRM58 gateway: serves TCP and UDP port 44818 and UDP 2222\n"
      "on one network interface.\n"
      "\n"
      "  interface         the interface to serve (default eth0, at most 15 characters);\n"
      "                    the serial number always comes from the MAC address of eth0\n"
      "  -f, --foreground  do not detach (for systemd and other supervisors)\n"
      "  -d, --debug       log every request's trace too (debug level)\n"
      "  -h, --help        print this help and exit\n"
      "  --version         print the version and exit\n"
      "\n"
      "Environment:\n"
      "  DEVICE_ROOT        prefixed to every device path below (sandboxes and tests)\n"
      "  VUVIVI_FOREGROUND  1: the simulated platform library does not detach either\n"
      "  ZRM20EIP_DEBUG     1: as --debug\n"
      "\n"
      "Files:\n"
      "  /var/run/zrm20eip.pid        pid of the running adapter\n"
      "  /velm/etc/zrm20eip-io.conf   I/O assemblies and their sizes\n"
      "\n"
      "Log: the system log (/dev/log, tag zrm20eip), or standard error when none listens.\n"
      "\n"
      "Signals: SIGTERM stops it (exit status 0); SIGUSR1 latches and SIGUSR2 releases the\n"
      "network status indicator.\n",
      to);
}

void eips_printVersion(std::FILE* to) {
  std::fprintf(to, "Version: %s\nRevision: %u.%u\n", ZRM_BUILD_VERSION, kMajorRevision,
               kMinorRevision);
}
