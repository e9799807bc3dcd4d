#include "objects/discrete.hpp"

#include "runtime/io.hpp"
#include "runtime/router.hpp"

DiscreteDataObject eips_vs_discreteInDataObj;
DiscreteDataObject eips_vs_discreteOutDataObj;

namespace {

constexpr std::uint16_t kAttrCount = 1;
constexpr std::uint16_t kAttrData = 3;

constexpr int kNotHandled = 1;
constexpr int kHandled = 0;

int answer(CipResponse* rsp, std::uint8_t status) {
  eips_setReplyError(rsp, status, 0, 0);
  return kHandled;
}

// Attribute 3 of an assembly instance: its data words as they stand. Read only; the I/O
// connections never look here, so it costs them nothing.
int assembly(const CipRequest* req, const CipPath& path, CipResponse* rsp) {
  const AssemblyEntry* e = eips_asm_findO2T(path.instance);
  if (e == nullptr) {
    e = eips_asm_findT2O(path.instance);
  }
  if (e == nullptr || e->data == nullptr) {
    return kNotHandled;
  }
  if (req->service != kSvcGetAttributeSingle) {
    return answer(rsp, kCipServiceNotSupported);
  }
  if (path.attribute != kAttrData) {
    return answer(rsp, kCipAttributeNotSupported);
  }
  const auto n = static_cast<std::uint16_t>(2 * (e->sizeWords > 0 ? e->sizeWords : 0));
  eips_replyPutBytes(rsp, e->data, n);
  return kHandled;
}

int get(const DiscreteDataObject& obj, const CipPath& path, CipResponse* rsp) {
  if (path.instance != 1) {
    return answer(rsp, kCipNoObject);
  }
  if (path.attribute == kAttrCount) {
    eips_replyPutU16(rsp, obj.count);
  } else if (path.attribute == kAttrData) {
    eips_replyPutU16(rsp, obj.data);
  } else {
    return answer(rsp, kCipAttributeNotSupported);
  }
  return kHandled;
}

int setOutput(const CipRequest* req, const CipPath& path, CipResponse* rsp) {
  if (path.instance != 1) {
    return answer(rsp, kCipNoObject);
  }
  if (path.attribute == kAttrCount) {
    return answer(rsp, kCipAttributeNotSettable);
  }
  if (path.attribute != kAttrData) {
    return answer(rsp, kCipAttributeNotSupported);
  }
  AssemblyArea& first = eips_outputAssemblies[0];
  if (eips_io_consumes(first.instance)) {
    return answer(rsp, kCipDeviceStateConflict);
  }
  const std::uint16_t bytes = static_cast<std::uint16_t>(2 * eips_vs_discreteOutDataObj.count);
  if (req->dataLength < bytes) {
    return answer(rsp, kCipNotEnoughData);
  }
  if (req->dataLength > bytes) {
    return answer(rsp, kCipTooMuchData);
  }
  // One word: the object's own, and the first word of the first consumed assembly.
  eips_vs_discreteOutDataObj.data = static_cast<std::uint16_t>(req->data[0] | req->data[1] << 8);
  first.data[0] = req->data[0];
  first.data[1] = req->data[1];
  return kHandled;
}

}  // namespace

void eips_discrete_init() {
  eips_vs_discreteInDataObj = DiscreteDataObject{1, 1, 0};
  eips_vs_discreteOutDataObj = DiscreteDataObject{1, 1, 0};
}

int eips_vendorClassFallback(const CipRequest* req, CipResponse* rsp) {
  CipPath path;
  if (!eips_parsePath(req, &path) || path.classId == 0 || path.instance == 0) {
    return kNotHandled;
  }
  if (path.classId == kClassAssembly) {
    return assembly(req, path, rsp);
  }
  if (path.classId != kClassDiscreteIn && path.classId != kClassDiscreteOut) {
    return kNotHandled;
  }
  if ((req->service == kSvcGetAttributeSingle || req->service == kSvcSetAttributeSingle) &&
      path.attribute == 0) {
    return kNotHandled;
  }
  const bool output = path.classId == kClassDiscreteOut;
  if (req->service == kSvcGetAttributeSingle) {
    return get(output ? eips_vs_discreteOutDataObj : eips_vs_discreteInDataObj, path, rsp);
  }
  if (req->service != kSvcSetAttributeSingle) {
    return answer(rsp, kCipServiceNotSupported);
  }
  if (!output) {
    return answer(rsp, path.instance == 1 ? kCipServiceNotSupported : kCipNoObject);
  }
  return setOutput(req, path, rsp);
}
