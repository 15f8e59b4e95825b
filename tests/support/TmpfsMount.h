// Test helper: a small tmpfs mounted on a folder for the helper's life (let go lazily when it
// goes, so that nothing the test left open keeps it), and a way to fill it, for the cases of a
// folder without room. Mounting needs root.
#pragma once

#include <fstream>
#include <string>
#include <sys/mount.h>
#include <sys/statvfs.h>

namespace TestSupport {

class TmpfsMount {
public:
    // options as mount(8) takes them ("size=256k,mode=0700").
    TmpfsMount(const std::string& folder, const std::string& options) : m_folder(folder)
    {
        m_mounted = ::mount("veldrin-test-tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~TmpfsMount()
    {
        if (m_mounted)
            ::umount2(m_folder.c_str(), MNT_DETACH);
    }
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

    bool mounted() const { return m_mounted; }

    // Writes (or rewrites) the file "filler" so that spareBlocks blocks stay free; true when
    // exactly that many are left.
    bool fill(unsigned long spareBlocks = 0) const
    {
        const std::string filler = m_folder + "/filler";
        struct statvfs st {};
        if (::statvfs(m_folder.c_str(), &st) != 0)
            return false;
        std::ifstream old(filler, std::ios::binary | std::ios::ate);
        const unsigned long held = old ? static_cast<unsigned long>(old.tellg()) / st.f_bsize : 0;
        std::ofstream(filler, std::ios::binary | std::ios::trunc)
            << std::string((st.f_bavail + held - spareBlocks) * st.f_bsize, 'x');
        return ::statvfs(m_folder.c_str(), &st) == 0 && st.f_bavail == spareBlocks;
    }

private:
    std::string m_folder;
    bool m_mounted = false;
};

}  // namespace TestSupport
