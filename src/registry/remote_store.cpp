// The network store a Redis URL names: one server or a cluster.
#include "registry/remote_store.h"

#include "registry/cluster_store.h"
#include "registry/redis_store.h"
#include "registry/redis_tls.h"

namespace registry {

std::unique_ptr<RemoteStore> makeRemoteStore(const RedisUrl& url, RemoteStoreOptions options) {
  if (!url.tls) {
    options.tls.reset();
  } else if (!options.tls) {
    std::string ignored;  // the system's authorities, as far as they load
    options.tls = makeRedisTlsContext({}, ignored);
  }
  if (url.cluster) return std::make_unique<ClusterStore>(url, std::move(options));
  return std::make_unique<RedisStore>(url, std::move(options));
}

}  // namespace registry
