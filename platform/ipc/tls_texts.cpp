#include "platform/ipc/tls_texts.h"

namespace Ipc {

const char16_t* GetTlsText(unsigned key)
{
    switch (key) {
    case 710: // IPC stand-in, the TLS handshake with the service failed (0xAD0101; parameters host and port; cause: the
              // TLS library's reason)
        return u"IPC: The TLS handshake with the service failed, so no login was sent. The host and port may not be "
               u"those of an objpatcher service, or the connection was changed on the way.";
    case 711: // IPC stand-in, a service's key or certificate cannot be used (0xAD010F; cause: which text and the TLS
              // library's reason)
        return u"IPC: The service's key or certificate cannot be used.";
    case 712: // IPC stand-in, the service's key differs from the one remembered for it (0xAD0101; host, port, key
              // offered, file, line, key expected)
        return u"IPC: The service at {0}:{1} offers the key {2}, but line {4} of {3} remembers the key {5} for it. "
               u"Someone may be between this host and the service, so no password was sent. If the service's "
               u"administrator confirms that its key changed (\"objpatcher-service fingerprint\" prints it), delete "
               u"line {4} of {3} and connect again.";
    case 713: // IPC stand-in, the service's key differs from the pinned one (0xAD0101; host, port, key offered,
              // variable, key expected)
        return u"IPC: The service at {0}:{1} offers the key {2}, but the environment variable {3} pins the key {4}. "
               u"Someone may be between this host and the service, so no password was sent. Compare the key with the "
               u"one \"objpatcher-service fingerprint\" prints on the service's host, and correct {3}.";
    case 714: // IPC stand-in, the authority did not vouch for the service's certificate (0xAD0101; host, port,
              // authority file, reason)
        return u"IPC: The certificate of the service at {0}:{1} is not signed by the authority of {2} or does not name "
               u"this host ({3}), so no password was sent. Connect by the host name its certificate names, or give the "
               u"service a certificate of that authority.";
    case 715: // the tool, a service trusted at first contact and remembered (host, port, key, file)
        return u"trusting the service at {0}:{1} at first contact: its key {2} is now remembered in {3}. To check it, "
               u"compare it with the key \"objpatcher-service fingerprint\" prints on the service's host.";
    case 716: // IPC stand-in, a line of the known services file cannot be read (0xAD0101; file, line, what is wrong)
        return u"IPC: The known services file {0}, line {1}: {2}. Each line reads \"HOST PORT SHA256:KEY\"; correct or "
               u"delete that line.";
    case 717: // IPC stand-in, the known services file cannot be read or written (0xAD0101; file, reason)
        return u"IPC: The known services file {0} cannot be used: {1}.";
    case 718: // IPC stand-in, a pinned fingerprint that is not one (0xAD0101; variable, value)
        return u"IPC: The environment variable {0} is \"{1}\", which is no key fingerprint: one reads \"SHA256:\" and "
               u"43 Base64 characters, as \"objpatcher-service fingerprint\" prints it.";
    case 719: // service, the key file another account could read or change (0x40014; the file, what is wrong)
        return u"objpatcher-service: The key file {0} is {1}, so another account could read or change the service's "
               u"key; nothing was started. Make it a regular file of this user with mode 0600 (chmod 600 {0}), or move "
               u"it away (with its certificate) to have a new key made.";
    case 720: // service, the certificate file another account could change (0x40014; the file, what is wrong)
        return u"objpatcher-service: The certificate file {0} is {1}, so another account could change the service's "
               u"certificate; nothing was started. Make it a regular file of this user that group and others cannot "
               u"write (chmod 600 {0}).";
    case 721: // service, one of the two identity files is missing (0x40011; the file present, the file missing)
        return u"objpatcher-service: The key and certificate files go together, but {0} exists and {1} does not; "
               u"nothing was started. Restore {1}, or move {0} away to have a new pair made (tools that remember the "
               u"old key then refuse the service until they are told the new one).";
    case 722: // service, one of the two identity variables only (0x4000E; the one set, the one unset)
        return u"objpatcher-service: The environment variable {0} is set but {1} is not; set both to use a site's own "
               u"key and certificate, or neither to use the pair beside the store.";
    case 723: // service, an identity file cannot be read or made (0x40007; the file, the reason)
        return u"objpatcher-service: The file {0} of the service's key or certificate cannot be used: {1}.";
    default:
        return u"";
    }
}

} // namespace Ipc
