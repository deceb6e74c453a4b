// The gatekeeper client of the gateway and link-manager roles: registration lost and done, the
// reconnection between the main and the fallback gatekeeper, and the unregistration at the stop.
#include "h323integration/SH323Endpoint.h"
#include "SH323EndpointInternal.h"

#include <chrono>
#include <thread>

#include "velklib/Check.h"
#include "velklib/Ref.h"
#include "velklib/Socket.h"
#include "velklib/Trace.h"

// Hands the loss to GKConBroken and returns true even if nothing could be queued. `client` may be
// null: OnGKConBroken passes null to queue its own next run.
bool SH323Endpoint::OnGKRegLost(H323Gatekeeper::Client* client) {
  if (shutdownInProgress) return true;
  if (client)
    EP_TRACE(Tools::TraceWarning, "SH323Endpoint::OnGKRegLost",
             "() Gatekeeper registration lost for endpoint id=" << client->EndpointId());
  GKConBroken(client);
  return true;
}

bool SH323Endpoint::OnGKRegDone(H323Gatekeeper::Client* client) {
  static const char* const kName = "SH323Endpoint::OnGKRegDone";
  if (!client) {
    EP_TRACE(Tools::TraceError, kName, "() invalid client!");
    return false;
  }
  EP_TRACE(Tools::TraceWarning, kName,
           "() Gatekeeper registration established for endpoint id=" << client->EndpointId());
  client->state = H323Gatekeeper::Registered;
  return true;
}

// Queues a reconnection for the pool and returns without waiting for it. False means that nothing
// was queued: there is no pool, the stop has begun or the queue refused the item.
bool SH323Endpoint::GKConBroken(H323Gatekeeper::Client* client) {
  if (!workPool || shutdownInProgress) return false;
  // The queued item's reference: given back here when the queue refuses the item, otherwise by
  // OnGKConBroken on the pool's thread.
  Tools::SRef<H323Gatekeeper::Client> queued(client, VK_HERE);
  // Counted before the item is queued, because the pool may run it to its end before QueueWorkItem
  // returns. Its decrement would then find 0 and fail the check in OnGKConBroken.
  ++reconnectionsPending;
  Tools::SNotifier work(new OnGKConnectionBroken_SNotifier(this, client));
  if (!workPool->QueueWorkItem(work, client, 2)) {
    --reconnectionsPending;
    return false;
  }
  (void)queued.Detach();
  return true;
}

void SH323Endpoint::EndReconnections() {
  // The flag goes up before the wake-up, so a reconnection woken from its wait sees the stop and
  // does not queue another.
  shutdownInProgress = true;
  if (IsDiscovering()) gatekeeperDiscoveryRetries = 0;
  retryWakeUp.Signal();
  // A queued reconnection sees the stop at once; a running one ends its discovery or wait. Ten
  // seconds cover a discovery's last resend.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (reconnectionsPending > 0 && std::chrono::steady_clock::now() < end) {
    // Signalled again on each pass, about every 5 ms, for a run that reaches its wait only after
    // the earlier signal.
    retryWakeUp.Signal();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (reconnectionsPending > 0)
    EP_TRACE(Tools::TraceFatal, "SH323Endpoint::EndReconnections",
             "() " << reconnectionsPending << " gatekeeper reconnection(s) still running after 10 s");
}

void SH323Endpoint::SetGatekeeperAddresses(const std::string& main, const std::string& fallback) {
  // Both addresses change under one lock, and GatekeeperAddresses copies them under the same one,
  // so a reader gets a main and a fallback address that belong together.
  std::lock_guard<std::mutex> lock(gatekeeperAddressLock);
  mainGatekeeperAddress = main;
  fallbackGatekeeperAddress = fallback;
}

std::pair<std::string, std::string> SH323Endpoint::GatekeeperAddresses() const {
  std::lock_guard<std::mutex> lock(gatekeeperAddressLock);
  return {mainGatekeeperAddress, fallbackGatekeeperAddress};
}

// Makes one reconnection attempt. A failed attempt does not loop here: it hands over to a further
// run, queued through OnGKRegLost.
void SH323Endpoint::OnGKConBroken(Tools::SNotifierFunction*, H323Gatekeeper::Client* queued) {
  static const char* const kName = "SH323Endpoint::OnGKConBroken";
  // Counted from its queueing until it returns, whichever way.
  struct Done {
    // The object is declared first and so destroyed last: when the count drops, the client's
    // reference and reconnectionLock have been given back. A run that queues its successor moves
    // the count from 1 to 2 and back to 1, so it does not touch 0 between the two.
    std::atomic<int>& pending;
    ~Done() {
      const int before = pending--;
      VK_CHECK(before > 0);  // GKConBroken counted this run when it queued it
    }
  } done{reconnectionsPending};
  // The reference GKConBroken took for the queued item; given back before the count above.
  auto client = Tools::SRef<H323Gatekeeper::Client>::Adopt(queued, VK_HERE);
  // 1. The server role registers nowhere.
  if (runningOnServer) {
    EP_TRACE(Tools::TraceError, kName, "() H.323 endpoint is running on server and will NOT register at gatekeeper!");
    return;
  }
  // 2. One reconnection at a time; the stop waits for it.
  Tools::SWaitAndSignal serialise(reconnectionLock);
  // One copy of the addresses serves the whole run; a change made meanwhile takes effect with the
  // next run.
  const auto [mainAddress, fallbackAddress] = GatekeeperAddresses();

  // 3. The alias to register.
  std::string alias;
  int value = 0;
  if (client) {
    if (shutdownInProgress) {
      EP_TRACE(Tools::TraceWarning, kName,
               "(" << client->EndpointId() << ") H.323 endpoint shutdown in progress -> take NO action for this client!");
      return;
    }
    // Only a gateway client brings its alias and trunk id. For another kind the alias stays empty
    // and the value 0.
    if (client->info.kind == H323Gatekeeper::GatewayClient) {
      alias = client->info.alias;
      value = client->info.trunkId;
    }
  } else {
    if (shutdownInProgress) return;
    // Without a client the first entry of aliasList supplies both: its second part is the alias,
    // its first part the number. An empty list leaves the defaults.
    if (!aliasList.empty()) {
      alias = aliasList.front().second;
      value = static_cast<int>(aliasList.front().first);
    }
  }

  // 4.-5. Our interface and the gatekeeper in use.
  Tools::SInAddr interface;
  Tools::SIPSocket::GetPreferredLocalAddress(interface);
  (void)gatekeeperClientPort;  // the clients' RAS sockets take any port
  auto current = Tools::SRef<H323Gatekeeper>::Adopt(GetGatekeeper(), VK_HERE);
  // Remembered now because `current` is given back before the removal and the full registration
  // below, which both depend on it.
  const bool fallbackInUse = current && current->IsFallback();
  // Whole seconds, for the trace lines only: 1500 ms shows as 1. The wait itself uses
  // retryInterval.
  const long seconds = static_cast<long>(retryInterval.GetMilliseconds() / 1000);

  bool registered = false;
  if (!current) {
    // 6. No gatekeeper: set one up, alternating between main and fallback.
    client.Reset();
    if (shutdownInProgress) return;
    const std::string& target = useMainGatekeeper ? mainAddress : fallbackAddress;
    EP_TRACE(Tools::TraceError, kName, "() No valid GK available -> setup new connection to GK: " << target);
    // The fourth argument marks the target as a fallback and has to agree with the address chosen
    // above, since IsFallback later decides which removal is used.
    if (SetGatekeeper("ip:" + target, alias, interface, !useMainGatekeeper, value, 0)) {
      registered = true;
    } else if (useMainGatekeeper && !fallbackAddress.empty()) {
      // The flag chooses the next run's target, and that run is queued at once, without the retry
      // interval. If the fallback fails too, the last branch turns the flag back to the main
      // gatekeeper in the same way.
      useMainGatekeeper = false;
      EP_TRACE(Tools::TraceWarning, kName,
               "() Setup new connection to current gatekeeper failed -> switch to alternativ GK '"
                   << fallbackAddress << "'");
      OnGKRegLost(nullptr);
      return;
    } else if (useMainGatekeeper) {
      EP_TRACE(Tools::TraceWarning, kName,
               "() Setup new connection to gatekeeper failed -> automatic retry in " << seconds << " seconds at GK '"
                                                                                     << mainAddress << "'");
    } else {
      useMainGatekeeper = true;
      EP_TRACE(Tools::TraceWarning, kName,
               "() Setup new connection to current gatekeeper failed -> switch to main GK '" << mainAddress
                                                                                             << "'");
      OnGKRegLost(nullptr);
      return;
    }
  } else {
    const bool invalid = current->IsRasChannelInvalid();
    // Re-registration is tried only over a working RAS channel; an invalid one goes straight to
    // the removal and a full registration.
    if (!invalid && current->RegistrationReq(alias, false, 0, value, false)) {
      // 7. Re-registered at the gatekeeper in use.
      current.Reset();
      registered = true;
    } else {
      // 7.2 and 8: the gatekeeper in use goes.
      if (invalid) EP_TRACE(Tools::TraceWarning, kName, "() RAS channel invalid -> full registration to gatekeeper...");
      current.Reset();
      if (shutdownInProgress) return;
      // A failed removal only misses its trace line; the run goes on either way.
      if (fallbackInUse ? RemoveFallbackGatekeeper(0) : RemoveMainGatekeeper(0))
        EP_TRACE(Tools::TraceInfo3, kName,
                 (fallbackInUse ? "() Current fallback gatekeeper disconnected!" : "() Current gatekeeper disconnected!"));
      client.Reset();
      if (shutdownInProgress) return;
      const char* what = "() Reregister to current gatekeeper failed";
      const char* whatNoFallback = "() Reregister to gatekeeper failed";
      if (invalid) {
        // 8. A full registration at the same gatekeeper.
        const std::string& address = fallbackInUse ? fallbackAddress : mainAddress;
        registered = SetGatekeeper("ip:" + address, alias, interface, fallbackInUse, value, 0);
        what = "() Reestablishment of RAS connection to current gatekeeper failed";
        whatNoFallback = "() Reestablishment of RAS connection to gatekeeper failed";
      }
      // Reached after a refused re-registration or a failed full registration. The flag prepares
      // the run after the wait: with the main gatekeeper in use and a fallback configured, it
      // turns false, and once no gatekeeper is set, step 6 tries the fallback.
      if (!registered) {
        if (!useMainGatekeeper) {
          useMainGatekeeper = true;
          EP_TRACE(Tools::TraceWarning, kName, what << " -> switch to main GK '" << mainAddress << "'");
        } else if (!fallbackAddress.empty()) {
          useMainGatekeeper = false;
          EP_TRACE(Tools::TraceWarning, kName,
                   what << " -> switch to alternativ GK '" << fallbackAddress << "'");
        } else {
          EP_TRACE(Tools::TraceWarning, kName,
                   whatNoFallback << " -> automatic retry in " << seconds << " seconds at GK '" << mainAddress
                                  << "'");
        }
      }
    }
  }

  if (registered) {
    // 9. Registered.
    client.Reset();
    if (auto now = Tools::SRef<H323Gatekeeper>::Adopt(GetGatekeeper(), VK_HERE)) {
      EP_TRACE(Tools::TraceInfo, kName,
               "() Registration to GK '" << (now->IsFallback() ? fallbackAddress : mainAddress)
                                         << "' established!");
    }
    return;
  }

  // 10. Wait for the retry interval, unless the stop wakes us first.
  if (shutdownInProgress) return;
  // Wait returns false when the interval has run out, and only then is the next run queued.
  // `client` has been reset on both ways to this line, so that run starts without one.
  // reconnectionLock stays held during the wait, which keeps other queued runs behind this one.
  if (!retryWakeUp.Wait(retryInterval) && !shutdownInProgress) OnGKRegLost(client.Get());
}

// False covers three cases that the result does not tell apart: the server role, no gatekeeper in
// use and a failed removal.
bool SH323Endpoint::UnregAllFromGatek() {
  static const char* const kName = "SH323Endpoint::UnregAllFromGatek";
  if (runningOnServer) {
    EP_TRACE(Tools::TraceError, kName, "() H.323 endpoint is running on server and should not unregister at gatekeeper!");
    return false;
  }
  auto current = Tools::SRef<H323Gatekeeper>::Adopt(GetGatekeeper(), VK_HERE);
  if (!current) {
    EP_TRACE(Tools::TraceWarning, kName, "() Currently NOT registered to any GK!");
    return false;
  }
  const bool fallback = current->IsFallback();
  const auto [mainAddress, fallbackAddress] = GatekeeperAddresses();
  const std::string& address = fallback ? fallbackAddress : mainAddress;
  EP_TRACE(Tools::TraceInfo, kName,
           "() Trying to unregister all clients at " << (fallback ? "fallback" : "main") << " gatekeeper '" << address
                                                     << "' ...");
  const bool removed = fallback ? RemoveFallbackGatekeeper(0) : RemoveMainGatekeeper(0);
  if (!removed)
    EP_TRACE(Tools::TraceInfo, kName,
             "() Unregister all clients at " << (fallback ? "fallback" : "main") << " gatekeeper '" << address
                                             << "' failed!");
  else
    EP_TRACE(Tools::TraceInfo, kName, "() Unregister at gatekeeper done.");
  return removed;
}
