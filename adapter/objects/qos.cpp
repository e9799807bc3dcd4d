// QoS object (class 0x48): the DSCP values of attributes 4-8, kept in a file of the device.

#include "objects/qos.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "runtime/device_path.hpp"
#include "runtime/log.hpp"
#include "runtime/sockets.hpp"

extern "C" {
QosStore eips_QosObj;
}

namespace {

constexpr std::uint8_t kDscpMax = 63;
constexpr std::uint8_t kDefaults[5] = {55, 47, 43, 31, 27};
// The file's keys, in attribute order.
constexpr const char* kKeys[5] = {"Urgent", "Scheduled", "High", "Low", "Explicit"};

bool devicePath(char* out, std::size_t cap) {
  return eips_devicePath(kQosFile, out, cap);
}

// "Key=value" lines; '#' starts a comment. A key the file does not give, or gives a value
// outside 0-63, keeps its default.
void load(std::uint8_t dscp[5]) {
  char path[256];
  if (!devicePath(path, sizeof path)) {
    return;
  }
  std::FILE* f = std::fopen(path, "re");
  if (f == nullptr) {
    if (errno != ENOENT) {
      eips_logAlways(LOG_WARNING, "cannot read %s: %s; default DSCP values in use", path,
                     std::strerror(errno));
    }
    return;
  }
  char line[128];
  for (int number = 1; std::fgets(line, sizeof line, f) != nullptr; ++number) {
    line[std::strcspn(line, "#\r\n")] = '\0';
    char* eq = std::strchr(line, '=');
    if (eq == nullptr) {
      continue;
    }
    *eq = '\0';
    char* end = nullptr;
    const long value = std::strtol(eq + 1, &end, 10);
    bool known = false;
    for (int i = 0; i < 5; ++i) {
      if (std::strcmp(line, kKeys[i]) != 0) {
        continue;
      }
      known = true;
      if (end == eq + 1 || *end != '\0' || value < 0 || value > kDscpMax) {
        eips_logAlways(LOG_WARNING, "%s line %d: %s must be 0-63; %u in use", path, number,
                       kKeys[i], dscp[i]);
      } else {
        dscp[i] = static_cast<std::uint8_t>(value);
      }
    }
    if (!known) {
      eips_logAlways(LOG_WARNING, "%s line %d: unknown key \"%s\"", path, number, line);
    }
  }
  std::fclose(f);
}

// The whole file replaced at once (written beside it, then renamed), so that a power cut leaves
// the old values or the new ones.
bool save(const std::uint8_t dscp[5]) {
  char path[256];
  char temp[272];
  if (!devicePath(path, sizeof path) ||
      std::snprintf(temp, sizeof temp, "%s.new", path) >= static_cast<int>(sizeof temp)) {
    return false;
  }
  char text[256];
  int n = std::snprintf(text, sizeof text,
                        "# DSCP values (0-63) of zrm20eip's traffic, written through the QoS "
                        "object; used from the next start.\n");
  for (int i = 0; i < 5; ++i) {
    n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), "%s=%u\n", kKeys[i],
                       dscp[i]);
  }
  const int fd = open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  std::FILE* f = fd < 0 ? nullptr : fdopen(fd, "w");
  if (f == nullptr) {
    if (fd >= 0) {
      (void)close(fd);
    }
    return false;
  }
  bool ok = std::fputs(text, f) >= 0 && std::fflush(f) == 0 && fsync(fd) == 0;
  ok = std::fclose(f) == 0 && ok;
  ok = ok && std::rename(temp, path) == 0;
  if (!ok) {
    (void)unlink(temp);
  }
  return ok;
}

// The one data byte of a Set_Attribute_Single: false, with the refusal set, when there is not
// exactly one.
bool oneByte(const CipRequest* req, CipResponse* rsp) {
  if (req->dataLength == 0) {
    eips_setReplyError(rsp, kCipNotEnoughData, 0, 0);
    return false;
  }
  if (req->dataLength > 1) {
    eips_setReplyError(rsp, kCipTooMuchData, 0, 0);
    return false;
  }
  return true;
}

// Get_Attribute_Single answers `value`; anything but the two attribute services 0x08.
bool isRead(const CipRequest* req, CipResponse* rsp, std::uint8_t value) {
  if (req->service == kSvcGetAttributeSingle) {
    eips_replyPutU8(rsp, value);
    return true;
  }
  if (req->service != kSvcSetAttributeSingle) {
    eips_setReplyError(rsp, kCipServiceNotSupported, 0, 0);
    return true;
  }
  return false;
}

}  // namespace

void eips_qos_init() {
  eips_QosObj = QosStore{1, 1, 0, {}};
  std::memcpy(eips_QosObj.dscp, kDefaults, sizeof kDefaults);
  load(eips_QosObj.dscp);
  const std::uint8_t* d = eips_QosObj.dscp;
  eips_dscpMarks = DscpMarks{d[0], d[1], d[2], d[3], d[4]};
}

void eips_qos_tagEnable(const CipRequest* req, CipResponse* rsp) {
  if (isRead(req, rsp, eips_QosObj.tagEnable) || !oneByte(req, rsp)) {
    return;
  }
  // Frames are never tagged: only "off" is accepted.
  if (req->data[0] != 0) {
    eips_setReplyError(rsp, kCipInvalidAttributeValue, 0, 0);
  }
}

template <int Index>
void eips_qos_dscp(const CipRequest* req, CipResponse* rsp) {
  if (isRead(req, rsp, eips_QosObj.dscp[Index]) || !oneByte(req, rsp)) {
    return;
  }
  if (req->data[0] > kDscpMax) {
    eips_setReplyError(rsp, kCipInvalidAttributeValue, 0, 0);
    return;
  }
  std::uint8_t next[5];
  std::memcpy(next, eips_QosObj.dscp, sizeof next);
  next[Index] = req->data[0];
  if (!save(next)) {
    eips_setReplyError(rsp, kCipStoreOperationFailure, 0, 0);
    return;
  }
  eips_QosObj.dscp[Index] = req->data[0];
  eips_log(LOG_INFO, "QoS DSCP %s set to %u by %s; used from the next start", kKeys[Index],
           req->data[0], eips_requestPeer());
}

template void eips_qos_dscp<0>(const CipRequest*, CipResponse*);
template void eips_qos_dscp<1>(const CipRequest*, CipResponse*);
template void eips_qos_dscp<2>(const CipRequest*, CipResponse*);
template void eips_qos_dscp<3>(const CipRequest*, CipResponse*);
template void eips_qos_dscp<4>(const CipRequest*, CipResponse*);
