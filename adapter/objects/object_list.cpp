// The objects zrm20eip serves: one entry per object, in the order the router searches their
// rows and starts them. A new object adds its entry here (see docs/architecture.md).

#include "runtime/object_list.hpp"

#include "gateway/tag_services.hpp"
#include "gateway/vendor_classes.hpp"
#include "objects/discrete.hpp"
#include "objects/file.hpp"
#include "objects/identity.hpp"
#include "objects/network.hpp"
#include "objects/program_name.hpp"
#include "objects/qos.hpp"
#include "runtime/connmgr.hpp"
#include "tags/browse.hpp"

namespace {

constexpr CipObject kObjects[] = {
    kIdentityObject,  kMessageRouterObject, kConnectionManagerObject,
    kPortObject,      kTcpIpObject,         kEthernetLinkObject,
    kPcccObject,      kVendorClasses,       kFileObject,
    kSymbolObject,    kTemplateObject,      kTagServices,
    kDiscreteObjects, kQosObject,           kProgramNameObject,
};

}  // namespace

EIPS_OBJECT_TABLES(kObjects)
