// A throwaway ed25519 key made with ssh-keygen for the tests, in OpenSSH's
// format, and the public line `ssh-keygen -y` prints for it (comment left out).
#pragma once

#include <string>

namespace gatehop::fakes {

inline const std::string kEd25519Key =
    "-----BEGIN OPENSSH PRIVATE KEY-----\n"
    "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n"
    "QyNTUxOQAAACAG5Zf3z7F3JLWhq6yHLKkPmg0bvowDngzGNo3ofyKKIwAAAJCK7eO7iu3j\n"
    "uwAAAAtzc2gtZWQyNTUxOQAAACAG5Zf3z7F3JLWhq6yHLKkPmg0bvowDngzGNo3ofyKKIw\n"
    "AAAECNl2JMaRDzdERA8/mawumPRGkKLbDe2nBSwdAR2TiXqQbll/fPsXcktaGrrIcsqQ+a\n"
    "DRu+jAOeDMY2jeh/IoojAAAADGdhdGVob3AtdGVzdAE=\n"
    "-----END OPENSSH PRIVATE KEY-----\n";
inline const std::string kEd25519PublicLine =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAbll/fPsXcktaGrrIcsqQ+aDRu+jAOeDMY2jeh/Iooj";

}  // namespace gatehop::fakes
