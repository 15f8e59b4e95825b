#include "runtime/HandleBlockWriter.h"

#include "platform/Errors.h"
#include "runtime/ErrorMap.h"
#include "runtime/HandleBlockReader.h"
#include "runtime/Log.h"

namespace Utils {

HandleBlockWriter::HandleBlockWriter(Platform::FileHandle handle, u32 blockSize, u64 blockCount,
                                     u32 optimalBlockCount)
    : m_handle(handle), m_blockSize(blockSize), m_blockCount(blockCount), m_optimalBlockCount(optimalBlockCount)
{
}

HandleBlockWriter::~HandleBlockWriter()
{
    if (m_handle == Platform::kInvalidFileHandle)
        return;
    if (!Platform::flushFileBuffers(m_handle))
        LOG_WARNING << "Could not flush the written blocks: " << osErrorDescription(Platform::lastError());
    Platform::closeHandle(m_handle);
    m_handle = Platform::kInvalidFileHandle;
}

Result HandleBlockWriter::writeBlocks(u64 firstBlock, u32 count, const void* buffer)
{
    return transferHandleBlocks(m_handle, m_blockSize, m_blockCount, firstBlock, count, nullptr, buffer);
}

}  // namespace Utils
