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

// The steps both runs share: the wait for the program, the stop of its leftovers, the
// extraction and the copy. Every path goes through .NET or -LiteralPath, because the
// PowerShell path parameters read square brackets as wildcards. $Privileged is the elevated
// run's: it works from a copy of the archive in its own folder and reinstalls the tunnel
// service around the copy, so the updated service runs.
constexpr std::string_view SHARED_FUNCTIONS = R"PS(function Write-UpdateLog {
    param([string]$Message)
    try {
        $stamp = (Get-Date).ToString('yyyy-MM-dd HH:mm:ss', [System.Globalization.CultureInfo]::InvariantCulture)
        $utf8 = New-Object System.Text.UTF8Encoding($false)
        [System.IO.File]::AppendAllText($LogPath, $stamp + ' ' + $Message + "`r`n", $utf8)
    } catch {
    }
}

function Get-PrivateRoot {
    if ($PrivateRoot) { return $PrivateRoot }
    return [System.IO.Path]::Combine([System.Environment]::GetFolderPath('CommonApplicationData'), 'OrvelVPN')
}

function Invoke-TunnelService {
    param([string]$Exe, [string]$Argument)
    $info = New-Object System.Diagnostics.ProcessStartInfo
    $info.FileName = $Exe
    $info.Arguments = $Argument
    $info.UseShellExecute = $false
    $info.CreateNoWindow = $true
    $info.RedirectStandardError = $true
    $process = [System.Diagnostics.Process]::Start($info)
    $message = $process.StandardError.ReadToEnd().Trim()
    $process.WaitForExit()
    if ($process.ExitCode -ne 0) {
        throw ('orvelvpn-tunnel.exe ' + $Argument + ' failed with exit code ' + $process.ExitCode + ': ' + $message)
    }
}

function Install-Update {
    param([string]$StagingRoot, [bool]$Privileged)
    if (Get-Process -Id $PidToWait -ErrorAction SilentlyContinue) {
        Write-UpdateLog ('waiting for process ' + $PidToWait)
        # Polled: waiting on the process object needs rights the program may not grant.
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
    $stagingDir = [System.IO.Path]::Combine($StagingRoot, 'OrvelVPN-update-' + [guid]::NewGuid().ToString('N'))
    $extractDir = [System.IO.Path]::Combine($stagingDir, 'extract')
    [void][System.IO.Directory]::CreateDirectory($extractDir)

    Write-UpdateLog ('extracting update to staging ' + $extractDir)
    $source = $ZipPath
    if ($Privileged) {
        # The user's folder is read once, into ours: only that copy is checked and used.
        $source = [System.IO.Path]::Combine($stagingDir, 'update.zip')
        [System.IO.File]::Copy($ZipPath, $source)
    }
    # Checked again right before it is read. The handle shares only reading, so the file
    # cannot change until the extraction is done.
    Add-Type -AssemblyName System.IO.Compression
    Add-Type -AssemblyName System.IO.Compression.FileSystem
    $zipHold = [System.IO.File]::Open($source, [System.IO.FileMode]::Open, [System.IO.FileAccess]::Read, [System.IO.FileShare]::Read)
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

    # The running service holds its files: removed by the checked copy's own exe, and
    # installed again from the target once the files are there.
    $service = [System.IO.Path]::Combine($payloadDir, 'orvelvpn-tunnel.exe')
    $installedService = [System.IO.Path]::Combine($TargetDir, 'orvelvpn-tunnel.exe')
    $withService = $Privileged -and [System.IO.File]::Exists($service)
    if ($withService) {
        Write-UpdateLog 'removing tunnel service'
        Invoke-TunnelService $service '--uninstall'
        # Stopped is reported before the process has gone, and its exe stays locked till then.
        $deadline = (Get-Date).AddSeconds(10)
        while ([System.IO.File]::Exists($installedService) -and ((Get-Date) -lt $deadline)) {
            try {
                [System.IO.File]::Open($installedService, [System.IO.FileMode]::Open, [System.IO.FileAccess]::ReadWrite, [System.IO.FileShare]::None).Dispose()
                break
            } catch {
                Start-Sleep -Milliseconds 200
            }
        }
    }

    try {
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
    } catch {
        # Whichever service exe the target now holds runs again: a half copy leaves the
        # program its tunnel.
        if ($withService -and [System.IO.File]::Exists($installedService)) {
            try { Invoke-TunnelService $installedService '--install' } catch { }
        }
        throw
    }

    if (-not [System.IO.File]::Exists([System.IO.Path]::Combine($TargetDir, $exeName))) {
        throw 'Updated executable was not found after installation'
    }
    if ($withService) {
        Write-UpdateLog 'installing tunnel service'
        Invoke-TunnelService $installedService '--install'
    }
    try { Remove-Item -LiteralPath $stagingDir -Recurse -Force -ErrorAction SilentlyContinue } catch { }
    return $exeName
}
)PS";

// The elevated run, after its fixed values. It runs from its command line alone
// (-EncodedCommand) and keeps to its own folder, which only SYSTEM and Administrators can
// change: no file of the user's is run, written or read twice, the archive aside. Its log
// is its own, in that folder. Exit code 0: updated, the running exe's name kept; 2: updated
// from the "OrvelVPN" folder, so OrvelVPN.exe; 1: failed.
constexpr std::string_view ELEVATED_BODY = R"PS($ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'
# Modules from PowerShell's own folder only: the user's module folder comes first otherwise.
$env:PSModulePath = [System.IO.Path]::Combine($PSHOME, 'Modules')

function New-PrivateDirectory {
    param([string]$Path)
    $onWindows = [System.Environment]::OSVersion.Platform -eq [System.PlatformID]::Win32NT
    if (-not $onWindows) {
        [void][System.IO.Directory]::CreateDirectory($Path)
        [System.IO.File]::SetUnixFileMode($Path, [System.IO.UnixFileMode]'UserRead, UserWrite, UserExecute')
        return
    }
    # Anyone may make folders in ProgramData: a link in its place would send our writes
    # elsewhere, and a folder someone made first becomes ours.
    if ([System.IO.Directory]::Exists($Path) -and
        ([System.IO.File]::GetAttributes($Path) -band [System.IO.FileAttributes]::ReparsePoint)) {
        [System.IO.Directory]::Delete($Path)
    }
    $security = New-Object System.Security.AccessControl.DirectorySecurity
    $security.SetSecurityDescriptorSddlForm('O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)')
    if ([System.IO.Directory]::Exists($Path)) {
        [System.IO.Directory]::SetAccessControl($Path, $security)
    } else {
        [void][System.IO.Directory]::CreateDirectory($Path, $security)
    }
}

$PrivateRoot = Get-PrivateRoot
$LogPath = [System.IO.Path]::Combine($PrivateRoot, 'OrvelVPN-update.log')
$code = 1
try {
    New-PrivateDirectory $PrivateRoot
    Write-UpdateLog 'update started'
    $exeName = Install-Update $PrivateRoot $true
    Write-UpdateLog 'update completed'
    $code = 0
    if ($exeName -ne [System.IO.Path]::GetFileName($CurrentExe)) { $code = 2 }
} catch {
    Write-UpdateLog ('update failed: ' + $_.Exception.Message)
}
exit $code
)PS";

// The user's run, after its fixed values. A target the user can write is updated here; one
// that needs rights goes to the elevated run, whose whole text this run hands over on its
// command line and waits for. The new program is started from here, with the user's rights.
constexpr std::string_view USER_BODY = R"PS(function Test-IsAdmin {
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

    if (Test-DirectoryWritable $TargetDir) {
        $exeName = Install-Update ([System.IO.Path]::GetTempPath()) $false
    } else {
        $encoded = [System.Convert]::ToBase64String([System.Text.Encoding]::Unicode.GetBytes($ElevatedScript))
        if ($encoded.Length -gt 32000) {
            throw ('Elevated update command is too long: ' + $encoded.Length + ' characters')
        }
        $elevatedArgs = @('-NoProfile', '-NonInteractive', '-ExecutionPolicy', 'Bypass', '-EncodedCommand', $encoded)
        # The running PowerShell's own copy: a bare name would be looked up on PATH.
        $powershell = Join-Path $PSHOME 'powershell.exe'
        if (Test-IsAdmin) {
            $elevated = Start-Process -FilePath $powershell -ArgumentList $elevatedArgs -WindowStyle Hidden -Wait -PassThru
        } else {
            Write-UpdateLog 'target is not writable; relaunching updater elevated'
            $elevated = Start-Process -FilePath $powershell -Verb RunAs -ArgumentList $elevatedArgs -WindowStyle Hidden -Wait -PassThru
        }
        if ($elevated.ExitCode -eq 0) {
            $exeName = [System.IO.Path]::GetFileName($CurrentExe)
        } elseif ($elevated.ExitCode -eq 2) {
            $exeName = 'OrvelVPN.exe'
        } else {
            throw ('Elevated update failed with exit code ' + $elevated.ExitCode + '; its log: ' + [System.IO.Path]::Combine((Get-PrivateRoot), 'OrvelVPN-update.log'))
        }
    }

    $newExe = [System.IO.Path]::Combine($TargetDir, $exeName)
    try { Remove-Item -LiteralPath $ZipPath -Force -ErrorAction SilentlyContinue } catch { }
    Write-UpdateLog ('starting updated exe ' + $newExe)
    $startInfo = New-Object System.Diagnostics.ProcessStartInfo
    $startInfo.FileName = $newExe
    $startInfo.WorkingDirectory = $TargetDir
    $startInfo.UseShellExecute = $true
    [void][System.Diagnostics.Process]::Start($startInfo)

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

namespace {

// The values both runs are given, each on a line of its own.
std::string fixed_values(const ApplyScriptValues& values) {
  for (const std::string* path :
       {&values.log_path, &values.zip_path, &values.target_dir, &values.current_exe, &values.private_root}) {
    // No Windows path holds one, and the log's lines must stay lines.
    if (path->find_first_of("\r\n") != std::string::npos) {
      throw Error("Не удалось подготовить установку обновления: в пути есть перевод строки",
                  ErrorKind::ValueError);
    }
  }
  std::string out;
  out += "$ZipPath = " + detail::_ps_quote(values.zip_path) + "\n";
  out += "$ZipSha256 = " + detail::_ps_quote(values.zip_sha256) + "\n";
  out += "$TargetDir = " + detail::_ps_quote(values.target_dir) + "\n";
  out += "$CurrentExe = " + detail::_ps_quote(values.current_exe) + "\n";
  out += "$PidToWait = " + std::to_string(values.pid) + "\n";
  out += "$PrivateRoot = " + detail::_ps_quote(values.private_root) + "\n";
  return out;
}

// The elevated step travels on a command line of at most 32767 characters, as base64 of
// UTF-16: its code goes without indentation and comment lines. Nothing in it spans lines
// but statements, so neither changes what it does.
std::string compact(std::string_view code) {
  std::string out;
  std::size_t at = 0;
  while (at < code.size()) {
    std::size_t end = code.find('\n', at);
    if (end == std::string_view::npos) end = code.size();
    std::string_view line = code.substr(at, end - at);
    at = end + 1;
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace

std::string detail::_compose_elevated_script(const ApplyScriptValues& values) {
  std::string script = "# The elevated step of an OrvelVPN update.\n";
  script += fixed_values(values);
  script += compact(SHARED_FUNCTIONS);
  script += compact(ELEVATED_BODY);
  return text::to_crlf(script);
}

std::string detail::_compose_apply_script(const ApplyScriptValues& values) {
  std::string script = "# Installs a downloaded OrvelVPN update, then deletes itself.\n";
  script += "$LogPath = " + _ps_quote(values.log_path) + "\n";
  script += fixed_values(values);
  script += "$ElevatedScript = " + _ps_quote(_compose_elevated_script(values)) + "\n";
  script += "$ScriptPath = $MyInvocation.MyCommand.Path\n";
  script += "$ErrorActionPreference = 'Stop'\n";
  script += "$ProgressPreference = 'SilentlyContinue'\n\n";
  script += SHARED_FUNCTIONS;
  script += "\n";
  script += USER_BODY;
  return text::to_crlf(script);
}

std::optional<fs::path> detail::_find_powershell() { return platform::system_powershell_path(); }

fs::path create_apply_script(const fs::path& zip_path, const std::string& zip_sha256,
                             const ApplyScriptOptions& options) {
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
    const fs::path resolved = fs::weakly_canonical(exe, ec);
    if (!ec) exe = resolved;
  }
  fs::path script_path = temp / APPLY_SCRIPT_NAME;

  ApplyScriptValues values;
  values.log_path = platform::path_to_utf8(temp / UPDATE_LOG_NAME);
  values.zip_path = platform::path_to_utf8(zip_path);
  values.zip_sha256 = text::ascii_lower(zip_sha256);
  values.target_dir = platform::path_to_utf8(base_dir);
  values.current_exe = platform::path_to_utf8(exe);
  values.pid = options.pid.value_or(current_pid());
  values.private_root = platform::path_to_utf8(options.private_root);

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
