/*
 * Sets up an echo road, where each request comes back unchanged as the reply. It goes either
 * through a loopback socket server this process starts and then dials, or straight to the handler
 * through a local transport.
 */
#include "platform/ipc/echo_road.h"

#include "platform/ipc/ipc_errors.h"
#include "platform/ipc/local_transport.h"
#include "platform/ipc/socket_transport.h"
#include "core/common/message_catalogue.h"

namespace Ipc {

namespace {

constexpr Common::SourceFile kSource("platform/ipc/echo_road");

} // namespace

Common::Error EchoHandler::Handle(const CallContext&, ByteView request, Bytes& reply)
{
    reply.assign(request.begin(), request.end());
    return Common::Success;
}

EchoRoad::~EchoRoad()
{
    // The client end goes before the server it is connected to.
    transport.reset();
    server.reset();
}

Common::Error OpenSocketEchoRoad(EchoRoad& road)
{
    // Port 0 lets the system pick a free port, read back through GetPort when dialing.
    ServerOptions serverOptions{"127.0.0.1", 0};
    serverOptions.identity = ServiceIdentity::ProcessDefault();
    if (!serverOptions.identity)
        return Common::Error(kTlsFailed, Common::GetMessageText(kIdentityUnusableText), kSource.At("OpenSocketEchoRoad", __LINE__));
    Common::Error error = Server::Start(
        serverOptions, [](const HelloRecord&) { return true; }, road.handler, road.server);
    if (!error.IsSuccess())
        return error;
    // Both ends are this process's: the client trusts the key its own server shows.
    ConnectOptions options;
    options.trust = TrustSettings{serverOptions.identity->Fingerprint(), {}, {}};
    std::unique_ptr<SocketTransport> transport;
    error = SocketTransport::Connect("127.0.0.1:" + std::to_string(road.server->GetPort()), HelloRecord{"echo", "", 0},
                                     options, transport);
    // Whatever Connect left is kept even when it fails; the caller gets its error.
    road.transport = std::move(transport);
    return error;
}

Common::Error OpenLocalEchoRoad(EchoRoad& road)
{
    road.transport = std::make_unique<LocalTransport>(road.handler, CallContext{});
    return Common::Success;
}

} // namespace Ipc
