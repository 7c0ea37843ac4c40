/*
 * Creates a PowerShell script that replaces the program's files once the program has exited, and
 * starts it. create_apply_script checks the checksum, fills in missing options, has
 * _compose_apply_script put the values in front of the fixed body, and writes the file;
 * run_apply_script takes the returned path and launches it without waiting. That path is the only
 * link between the two, so creation comes first. From then on the script has control: it waits for
 * the given process, checks and unpacks the archive, copies the payload and starts the new
 * executable. Its failures go to the log, not to the caller.
 */
#include "updater/apply_script.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <system_error>

#include "common/error.hpp"
#include "common/json_file.hpp"
#include "common/text.hpp"
#include "engine/controller.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "updater/apply_script_internal.hpp"

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace orvelvpn::updater {
namespace fs = std::filesystem;

namespace {

// Runs after the fixed values. Every path goes through .NET or -LiteralPath, because the
// PowerShell path parameters read square brackets as wildcards.
constexpr std::string_view SCRIPT_BODY = R"PS($ScriptPath = $MyInvocation.MyCommand.Path
$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'

function Write-UpdateLog {
    param([string]$Message)
    try {
        $stamp = (Get-Date).ToString('yyyy-MM-dd HH:mm:ss', [System.Globalization.CultureInfo]::InvariantCulture)
        $utf8 = New-Object System.Text.UTF8Encoding($false)
        [System.IO.File]::AppendAllText($LogPath, $stamp + ' ' + $Message + "`r`n", $utf8)
    } catch {
    }
}

function Test-IsAdmin {
    $identity = [System.Security.Principal.WindowsIdentity]::GetCurrent()
    $principal = New-Object System.Security.Principal.WindowsPrincipal($identity)
    return $principal.IsInRole([System.Security.Principal.WindowsBuiltInRole]::Administrator)
}

function Test-DirectoryWritable {
    param([string]$Directory)
    try {
        $probeDir = $Directory
        if (-not [System.IO.Directory]::Exists($probeDir)) {
            $probeDir = [System.IO.Path]::GetDirectoryName($Directory)
        }
        $probe = [System.IO.Path]::Combine($probeDir, 'orvelvpn-write-test-' + [guid]::NewGuid().ToString('N') + '.tmp')
        [System.IO.File]::WriteAllText($probe, 'test', [System.Text.Encoding]::ASCII)
        [System.IO.File]::Delete($probe)
        return $true
    } catch {
        return $false
    }
}

try {
    Write-UpdateLog 'update started'

    if (-not (Test-DirectoryWritable $TargetDir)) {
        if (-not (Test-IsAdmin)) {
            Write-UpdateLog 'target is not writable; relaunching updater elevated'
            # One argument in double quotes, so blanks in the path survive the command line.
            $relaunchArgs = @('-NoProfile', '-ExecutionPolicy', 'Bypass', '-File', ('"' + $ScriptPath + '"'))
            # The running PowerShell's own copy: a bare name would be looked up on PATH.
            Start-Process -FilePath (Join-Path $PSHOME 'powershell.exe') -Verb RunAs -ArgumentList $relaunchArgs -WindowStyle Normal
            exit 0
        }
    }

    if (Get-Process -Id $PidToWait -ErrorAction SilentlyContinue) {
        Write-UpdateLog ('waiting for process ' + $PidToWait)
        # Polled: waiting on the process object needs rights an elevated program may not grant.
        $deadline = (Get-Date).AddSeconds(30)
        while ((Get-Process -Id $PidToWait -ErrorAction SilentlyContinue) -and ((Get-Date) -lt $deadline)) {
            Start-Sleep -Milliseconds 200
        }
        if (Get-Process -Id $PidToWait -ErrorAction SilentlyContinue) {
            Write-UpdateLog 'process did not exit in time; forcing it to stop'
            try { Stop-Process -Id $PidToWait -Force -ErrorAction SilentlyContinue } catch { }
            Start-Sleep -Milliseconds 500
        }
    }

    Write-UpdateLog 'stopping remaining OrvelVPN/NeritVPN processes'
    try {
        # Elevated, this run would see the program of every signed-in user: only our own
        # session's copies are ours to stop.
        $ownSession = (Get-Process -Id $PID).SessionId
        Get-Process -Name 'OrvelVPN', 'NeritVPN' -ErrorAction SilentlyContinue |
            Where-Object { $_.Id -ne $PidToWait -and $_.SessionId -eq $ownSession } |
            Stop-Process -Force -ErrorAction SilentlyContinue
    } catch {
    }
    Start-Sleep -Milliseconds 800

    $targetName = [System.IO.Path]::GetFileName($TargetDir.TrimEnd([char[]]@('\', '/')))
    $exeName = [System.IO.Path]::GetFileName($CurrentExe)
    $stagingDir = [System.IO.Path]::Combine([System.IO.Path]::GetTempPath(), 'OrvelVPN-update-' + [guid]::NewGuid().ToString('N'))
    $extractDir = [System.IO.Path]::Combine($stagingDir, 'extract')
    [void][System.IO.Directory]::CreateDirectory($extractDir)

    Write-UpdateLog ('extracting update to staging ' + $extractDir)
    # Checked again right before it is read, so that an elevated rerun never extracts a file
    # swapped in the temporary directory after the program checked it. The handle shares
    # only reading, so the file cannot change until the extraction is done.
    Add-Type -AssemblyName System.IO.Compression
    Add-Type -AssemblyName System.IO.Compression.FileSystem
    $zipHold = [System.IO.File]::Open($ZipPath, [System.IO.FileMode]::Open, [System.IO.FileAccess]::Read, [System.IO.FileShare]::Read)
    try {
        $hasher = [System.Security.Cryptography.SHA256]::Create()
        try {
            $zipHash = [System.BitConverter]::ToString($hasher.ComputeHash($zipHold)).Replace('-', '').ToLowerInvariant()
        } finally {
            $hasher.Dispose()
        }
        if ($zipHash -ne $ZipSha256) {
            Write-UpdateLog ('archive checksum mismatch: expected ' + $ZipSha256 + ', found ' + $zipHash)
            throw 'Update archive does not match its SHA-256'
        }
        # Extracted from the checked handle itself. Not Expand-Archive: it takes its
        # destination for a wildcard pattern and fails on square brackets in the temporary
        # directory's path. .NET refuses an entry that would land outside the directory.
        [void]$zipHold.Seek(0, [System.IO.SeekOrigin]::Begin)
        $archive = New-Object System.IO.Compression.ZipArchive($zipHold, [System.IO.Compression.ZipArchiveMode]::Read, $true)
        try {
            [System.IO.Compression.ZipFileExtensions]::ExtractToDirectory($archive, $extractDir)
        } finally {
            $archive.Dispose()
        }
    } finally {
        $zipHold.Dispose()
    }

    $payloadDir = [System.IO.Path]::Combine($extractDir, $targetName)
    if (-not [System.IO.Directory]::Exists($payloadDir)) {
        $payloadDir = [System.IO.Path]::Combine($extractDir, 'OrvelVPN')
        $exeName = 'OrvelVPN.exe'
    }
    if (-not [System.IO.File]::Exists([System.IO.Path]::Combine($payloadDir, $exeName))) {
        throw ('Update payload is invalid: ' + $payloadDir + '\' + $exeName + ' was not found')
    }

    # Files are replaced in place: moving the whole directory fails while Windows still
    # holds a handle on it.
    Write-UpdateLog ('copying staged payload to ' + $TargetDir)
    [void][System.IO.Directory]::CreateDirectory($TargetDir)
    $payloadRoot = $payloadDir.TrimEnd([char[]]@('\', '/'))
    $all = [System.IO.SearchOption]::AllDirectories
    foreach ($dir in [System.IO.Directory]::GetDirectories($payloadRoot, '*', $all)) {
        [void][System.IO.Directory]::CreateDirectory([System.IO.Path]::Combine($TargetDir, $dir.Substring($payloadRoot.Length + 1)))
    }
    foreach ($file in [System.IO.Directory]::GetFiles($payloadRoot, '*', $all)) {
        $destination = [System.IO.Path]::Combine($TargetDir, $file.Substring($payloadRoot.Length + 1))
        Copy-Item -LiteralPath $file -Destination $destination -Force
    }

    $newExe = [System.IO.Path]::Combine($TargetDir, $exeName)
    if ([System.IO.File]::Exists($newExe)) {
        try { Remove-Item -LiteralPath $stagingDir -Recurse -Force -ErrorAction SilentlyContinue } catch { }
        try { Remove-Item -LiteralPath $ZipPath -Force -ErrorAction SilentlyContinue } catch { }
        Write-UpdateLog ('starting updated exe ' + $newExe)
        $startInfo = New-Object System.Diagnostics.ProcessStartInfo
        $startInfo.FileName = $newExe
        $startInfo.WorkingDirectory = $TargetDir
        $startInfo.UseShellExecute = $true
        [void][System.Diagnostics.Process]::Start($startInfo)
    } else {
        throw 'Updated executable was not found after installation'
    }

    Write-UpdateLog 'update completed'
} catch {
    Write-UpdateLog ('update failed: ' + $_.Exception.Message)
}

try { Remove-Item -LiteralPath $ScriptPath -Force -ErrorAction SilentlyContinue } catch { }
)PS";

// U+2018..U+201B in UTF-8: PowerShell takes each of them for a single quote.
bool is_typographic_quote(std::string_view bytes) {
  // The size test comes first because the caller's substr yields fewer than three bytes near the
  // end of the text. The range test on the last byte works whether char is signed or not, as both
  // bounds lie in the upper half.
  return bytes.size() == 3 && bytes[0] == '\xE2' && bytes[1] == '\x80' && bytes[2] >= '\x98' &&
         bytes[2] <= '\x9B';
}

std::uint32_t current_pid() {
#ifdef _WIN32
  return static_cast<std::uint32_t>(::_getpid());
#else
  return static_cast<std::uint32_t>(::getpid());
#endif
}

}  // namespace

// Inside single quotes PowerShell expands nothing, so $, backticks and backslashes in a path stay
// literal and only quote characters need doubling: C:\Bob's becomes 'C:\Bob''s'. Empty text gives
// ''.
std::string detail::_ps_quote(std::string_view text) {
  std::string out = "'";
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\'') {
      out += "''";
    } else if (is_typographic_quote(text.substr(i, 3))) {
      // The same three bytes are written twice, since PowerShell reads a doubled quote as one
      // literal character. A single one would end the string early and leave the rest of the path
      // to be parsed as code.
      out += text.substr(i, 3);
      out += text.substr(i, 3);
      // Together with the loop's own step this passes the three bytes just copied; otherwise the
      // last two would be added again as stray bytes.
      i += 2;
    } else {
      out += text[i];
    }
  }
  out += "'";
  return out;
}

// The values are written into the script as assignments, not passed as arguments, because the
// script may start itself again elevated with nothing but its own path, and that second run needs
// the same values. The variable names must match those used in SCRIPT_BODY.
std::string detail::_compose_apply_script(const ApplyScriptValues& values) {
  std::string script = "# Installs a downloaded OrvelVPN update, then deletes itself.\n";
  script += "$LogPath = " + _ps_quote(values.log_path) + "\n";
  script += "$ZipPath = " + _ps_quote(values.zip_path) + "\n";
  script += "$ZipSha256 = " + _ps_quote(values.zip_sha256) + "\n";
  script += "$TargetDir = " + _ps_quote(values.target_dir) + "\n";
  script += "$CurrentExe = " + _ps_quote(values.current_exe) + "\n";
  // Unquoted, so it is a number in PowerShell; to_string of an integer yields only digits here.
  script += "$PidToWait = " + std::to_string(values.pid) + "\n";
  // The body must follow the assignments, as its first log line already needs $LogPath. When it
  // relaunches itself elevated it exits at once, skipping the final self-deletion, so the second
  // run still finds the file. The archive is removed only after the new executable is in place; an
  // earlier failure is logged and leaves the archive, while the script still deletes itself.
  script += SCRIPT_BODY;
  // The pieces above end in bare line feeds, so the conversion is done once, over the finished
  // text.
  return text::to_crlf(script);
}

std::optional<fs::path> detail::_find_powershell() { return platform::system_powershell_path(); }

fs::path create_apply_script(const fs::path& zip_path, const std::string& zip_sha256,
                             const ApplyScriptOptions& options) {
  // 64 digits of 4 bits make the 256 bits of SHA-256. Refusing anything else here keeps a script
  // from being written whose comparison could never succeed, which would show only after the
  // program had been stopped. The cast matters because isxdigit is undefined for negative char
  // values.
  const bool is_hash = zip_sha256.size() == 64 &&
                       std::all_of(zip_sha256.begin(), zip_sha256.end(),
                                   [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
  if (!is_hash) {
    throw Error("Не удалось подготовить установку обновления: неверная контрольная сумма архива",
                ErrorKind::ValueError);
  }
  const fs::path base_dir = options.base_dir.empty() ? engine::app_base_dir() : options.base_dir;
  const fs::path temp = options.temp_dir.empty() ? platform::temp_dir() : options.temp_dir;
  fs::path exe = options.current_exe;
  if (exe.empty()) {
    exe = platform::executable_path();
    std::error_code ec;
    // The script uses only the file name of this path, to find the executable in the payload, so a
    // link with another name has to be resolved. If resolving fails, the unresolved path is kept.
    // A path given in the options is taken as it is.
    const fs::path resolved = fs::weakly_canonical(exe, ec);
    if (!ec) exe = resolved;
  }
  fs::path script_path = temp / APPLY_SCRIPT_NAME;

  ApplyScriptValues values;
  // The log sits beside the script under a fixed name, and the script appends to it, so entries of
  // earlier updates remain.
  values.log_path = platform::path_to_utf8(temp / UPDATE_LOG_NAME);
  values.zip_path = platform::path_to_utf8(zip_path);
  // The script formats its own digest in lower case; the same form here keeps the two alike in the
  // comparison and in the mismatch message.
  values.zip_sha256 = text::ascii_lower(zip_sha256);
  values.target_dir = platform::path_to_utf8(base_dir);
  values.current_exe = platform::path_to_utf8(exe);
  // The script gives this process 30 seconds to exit and then stops it by force, so a caller that
  // passes no pid should shut down soon after starting the script.
  values.pid = options.pid.value_or(current_pid());

  // The mark has to be the very first bytes of the file, so it is put in front of the composed
  // text only here.
  json_file::write_atomic(script_path, "\xEF\xBB\xBF" + detail::_compose_apply_script(values));
  return script_path;
}

void run_apply_script(const fs::path& script_path, const DetachedStarter& start) {
  // Looked up before `start` is considered, so a missing PowerShell throws even when a starter was
  // handed in.
  const std::optional<fs::path> powershell = detail::_find_powershell();
  if (!powershell) {
    throw Error("Не удалось запустить установку обновления: powershell.exe не найден",
                ErrorKind::FileNotFoundError);
  }
  // The program itself is the first element. -NoProfile keeps the user's profile scripts out of
  // the run, and Bypass applies to this one process, so the machine's policy is not altered. -File
  // has to be the last option, as PowerShell hands whatever follows the script path to the script.
  const std::vector<std::string> args = {
      platform::path_to_utf8(*powershell), "-NoProfile", "-ExecutionPolicy", "Bypass", "-File",
      platform::path_to_utf8(script_path)};
  // A default-constructed function tests false, which selects the real process layer below.
  if (start) {
    start(args);
    return;
  }
  // The script writes nothing to its output, so the pipe the process layer gives it may go
  // with us; the handle is dropped at once.
  platform::ProcessSpec spec;
  spec.args = args;
  platform::Process::start(spec);
}

}  // namespace orvelvpn::updater
