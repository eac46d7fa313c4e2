<#
.SYNOPSIS
  Proves an Orvel VPN installation on a real Windows 10 or 11 machine (or VM).

.DESCRIPTION
  Run from an elevated PowerShell on a machine you may change (a VM with a snapshot is best):

    powershell -ExecutionPolicy Bypass -File smoke.ps1 -Setup .\OrvelVPN-0.2.2-setup.exe

  It installs silently, checks what the installer promises against what Windows reports, acts as
  a standard user, runs the desktop program's self-test and, when the routing engine and the
  bypass proxy are installed, a connect; then it uninstalls with and without /PURGE. One line per
  check ("PASS:", "FAIL:", "SKIP:" and why), a summary, exit code 0 when nothing failed.

  What it changes on the machine: Orvel VPN is installed and removed (an installation that is
  there already is upgraded, then removed, with its data folder on -Purge's last step); a local
  standard account "orvel-smoke" is made for the standard-user checks and deleted at the end.

  -Setup        the installer to prove
  -KeepData     leave out the last step (uninstall with /PURGE); the product stays uninstalled,
                its data folder kept
  -SelfTestWait seconds the desktop program's self-test may take (default 120)
#>
[CmdletBinding()]
param(
  [Parameter(Mandatory = $true)][string]$Setup,
  [switch]$KeepData,
  [int]$SelfTestWait = 120
)

Set-StrictMode -Version 3
$ErrorActionPreference = 'Stop'

$script:passed = 0
$script:failed = 0
$script:skipped = 0
function Pass([string]$what) { $script:passed++; Write-Host "PASS: $what" }
function Fail([string]$what) { $script:failed++; Write-Host "FAIL: $what" -ForegroundColor Red }
function Skip([string]$what) { $script:skipped++; Write-Host "SKIP: $what" -ForegroundColor Yellow }
function Check([string]$what, [bool]$ok, [string]$why = '') {
  if ($ok) { Pass $what } elseif ($why) { Fail "$what ($why)" } else { Fail $what }
}
function ExpectEq([string]$what, $got, $want) {
  if ("$got" -ceq "$want") { Pass $what } else { Fail "${what}: got [$got], want [$want]" }
}
# Waits up to $seconds for $condition (a script block) to be true.
function WaitFor([int]$seconds, [scriptblock]$condition) {
  $deadline = (Get-Date).AddSeconds($seconds)
  while ((Get-Date) -lt $deadline) {
    if (& $condition) { return $true }
    Start-Sleep -Milliseconds 500
  }
  return [bool](& $condition)
}
# Runs a program, waits at most $seconds; its exit code (or -1 on timeout, after ending it).
function RunWait([string]$file, [string[]]$arguments, [int]$seconds = 300) {
  $p = Start-Process -FilePath $file -ArgumentList $arguments -PassThru -WindowStyle Hidden
  if (-not $p.WaitForExit($seconds * 1000)) {
    Stop-Process -Id $p.Id -Force -ErrorAction SilentlyContinue
    return -1
  }
  return $p.ExitCode
}

$principal = New-Object Security.Principal.WindowsPrincipal([Security.Principal.WindowsIdentity]::GetCurrent())
if (-not $principal.IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)) {
  Write-Error 'Run smoke.ps1 from an elevated PowerShell (Run as administrator).'
  exit 2
}
$Setup = (Resolve-Path $Setup).Path
$os = Get-CimInstance Win32_OperatingSystem
Write-Host "== $($os.Caption) $($os.Version) (build $($os.BuildNumber)), $Setup"

$service = 'OrvelVPN'
$installDir = Join-Path $env:ProgramFiles 'Orvel VPN'
$dataDir = Join-Path $env:ProgramData 'OrvelVPN'
$userDir = Join-Path $env:LOCALAPPDATA 'OrvelVPN'
$ctl = Join-Path $installDir 'orvelctl.exe'
$desktop = Join-Path $installDir 'orvel-vpn.exe'
$uninstaller = Join-Path $installDir 'uninstall.exe'
$uninstKey = 'HKLM:\Software\Microsoft\Windows\CurrentVersion\Uninstall\OrvelVPN'

function ServiceState() {
  $s = Get-Service -Name $service -ErrorAction SilentlyContinue
  if ($null -eq $s) { return 'missing' }
  return "$($s.Status)"
}

function Install([string]$step, [string[]]$arguments) {
  $rc = RunWait $Setup $arguments 600
  ExpectEq "${step}: installer exit code" $rc 0
  Check "${step}: service running" (WaitFor 60 { (ServiceState) -eq 'Running' })
  Check "${step}: service.json written" (WaitFor 60 { Test-Path (Join-Path $dataDir 'service.json') })
}

# The uninstaller copies itself to the temporary folder and returns at once: wait for its work.
function Uninstall([string]$step, [string[]]$arguments) {
  $rc = RunWait $uninstaller $arguments 600
  ExpectEq "${step}: uninstaller exit code" $rc 0
  Check "${step}: service deleted" (WaitFor 120 { (ServiceState) -eq 'missing' })
  Check "${step}: program folder removed" (WaitFor 120 { -not (Test-Path $installDir) })
  Check "${step}: uninstall entry removed" (WaitFor 60 { -not (Test-Path $uninstKey) })
}

# ---------------------------------------------------------------------------------------------
Write-Host '== silent install'
Install 'install' @('/S')
foreach ($exe in 'orvel-service.exe', 'orvel-vpn.exe', 'orvelctl.exe', 'uninstall.exe') {
  Check "install: $exe in $installDir" (Test-Path (Join-Path $installDir $exe))
}
$engines = (Test-Path (Join-Path $installDir 'OrvelRouting.exe')) -and (Test-Path (Join-Path $installDir 'OrvelBypass.exe'))

Write-Host '== service configuration (sc qc, sc qfailure, sc qfailureflag, sc sdshow)'
$qc = (& sc.exe qc $service) -join "`n"
Check 'sc qc: own process (TYPE 10)' ($qc -match 'TYPE\s+:\s+10\s+WIN32_OWN_PROCESS') $qc
Check 'sc qc: automatic start (START_TYPE 2)' ($qc -match 'START_TYPE\s+:\s+2\s+AUTO_START') $qc
Check 'sc qc: not delayed' (-not ($qc -match 'DELAYED')) $qc
Check 'sc qc: quoted program path in Program Files' `
  ($qc -match [regex]::Escape("BINARY_PATH_NAME   : `"$installDir\orvel-service.exe`"")) $qc
Check 'sc qc: LocalSystem' ($qc -match 'SERVICE_START_NAME : LocalSystem') $qc
$qf = (& sc.exe qfailure $service) -join "`n"
Check 'sc qfailure: count reset after a day' ($qf -match 'RESET_PERIOD \(in seconds\)\s+:\s+86400') $qf
foreach ($delay in 5000, 10000, 60000) {
  Check "sc qfailure: restart after $delay ms" ($qf -match "RESTART -- Delay = $delay milliseconds") $qf
}
$qff = (& sc.exe qfailureflag $service) -join "`n"
Check 'sc qfailureflag: also on an error stop' ($qff -match 'FAILURE_ACTIONS_ON_NON_CRASH_FAILURES: TRUE') $qff
$sd = ((& sc.exe sdshow $service) -join '').Trim()
$wantSd = 'D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWRPLOCRRC;;;IU)(A;;CCLCSWLOCRRC;;;SU)'
ExpectEq 'sc sdshow: who may do what with the service' ($sd -replace 'S:.*$', '') $wantSd

Write-Host '== data folder owner and rights (icacls, Get-Acl)'
# Rights as the installer sets them (SID -> rights); 0x1200a9 read and execute, 0x1301bf modify.
$full = [int][Security.AccessControl.FileSystemRights]::FullControl
$read = 0x1200a9
$modify = 0x1301bf
$want = [ordered]@{
  ''         = @{ 'S-1-5-18' = $full; 'S-1-5-32-544' = $full; 'S-1-5-4' = $read }
  'config'   = @{ 'S-1-5-18' = $full; 'S-1-5-32-544' = $full; 'S-1-5-32-545' = $modify }
  'assets'   = @{ 'S-1-5-18' = $full; 'S-1-5-32-544' = $full; 'S-1-5-32-545' = $modify }
  'logs'     = @{ 'S-1-5-18' = $full; 'S-1-5-32-544' = $full; 'S-1-5-4' = $read }
  'private'  = @{ 'S-1-5-18' = $full; 'S-1-5-32-544' = $full }
}
foreach ($sub in $want.Keys) {
  $path = if ($sub) { Join-Path $dataDir $sub } else { $dataDir }
  $name = if ($sub) { "OrvelVPN\$sub" } else { 'OrvelVPN' }
  Write-Host (& icacls.exe $path | Out-String).TrimEnd()
  $item = Get-Item -LiteralPath $path -Force
  Check "${name}: a plain folder (no junction or link)" `
    ($item.PSIsContainer -and -not ($item.Attributes -band [IO.FileAttributes]::ReparsePoint))
  $acl = Get-Acl -LiteralPath $path
  $owner = (New-Object Security.Principal.NTAccount($acl.Owner)).Translate([Security.Principal.SecurityIdentifier]).Value
  ExpectEq "${name}: owner Administrators" $owner 'S-1-5-32-544'
  Check "${name}: not inherited from ProgramData" $acl.AreAccessRulesProtected
  $seen = @{}
  foreach ($rule in $acl.GetAccessRules($true, $true, [Security.Principal.SecurityIdentifier])) {
    $sid = $rule.IdentityReference.Value
    if ($rule.AccessControlType -ne 'Allow') { continue }
    if (-not $want[$sub].ContainsKey($sid)) {
      Fail "${name}: unexpected right for $sid ($($rule.FileSystemRights))"
      continue
    }
    $seen[$sid] = ($seen[$sid] -bor [int]$rule.FileSystemRights)
  }
  foreach ($sid in $want[$sub].Keys) {
    ExpectEq "${name}: rights of $sid" ('0x{0:x}' -f [int]$seen[$sid]) ('0x{0:x}' -f [int]$want[$sub][$sid])
  }
}

# ---------------------------------------------------------------------------------------------
Write-Host '== a standard user: start the service, write a setting; no more'
$user = 'orvel-smoke'
$password = [Guid]::NewGuid().ToString('N').Substring(0, 16) + 'aA1!'
& net.exe user $user $password /add /passwordchg:no /expires:never | Out-Null
try {
  $cred = New-Object Management.Automation.PSCredential($user, (ConvertTo-SecureString $password -AsPlainText -Force))
  $scratch = Join-Path $env:SystemDrive "orvel-smoke-$PID"
  New-Item -ItemType Directory -Path $scratch -Force | Out-Null
  & icacls.exe $scratch /grant "${user}:(OI)(CI)M" | Out-Null
  # Runs a program as the standard user; its exit code. Output goes to $scratch\out.txt.
  function AsUser([string]$file, [string[]]$arguments) {
    $out = Join-Path $scratch 'out.txt'
    $p = Start-Process -FilePath $file -ArgumentList $arguments -Credential $cred -PassThru `
      -WorkingDirectory $scratch -RedirectStandardOutput $out -RedirectStandardError "$out.err" -WindowStyle Hidden
    if (-not $p.WaitForExit(120000)) { Stop-Process -Id $p.Id -Force; return -1 }
    return $p.ExitCode
  }

  & sc.exe stop $service | Out-Null
  Check 'the service stops for the test' (WaitFor 60 { (ServiceState) -eq 'Stopped' })
  ExpectEq 'standard user: sc start (interactive users may start it)' (AsUser "$env:SystemRoot\System32\sc.exe" @('start', $service)) 0
  Check 'standard user: the service runs' (WaitFor 60 { (ServiceState) -eq 'Running' })
  $stop = AsUser "$env:SystemRoot\System32\sc.exe" @('stop', $service)
  ExpectEq 'standard user: sc stop is refused (access denied)' $stop 5
  Check 'standard user: the service still runs' ((ServiceState) -eq 'Running')
  Check 'standard user: service.json there again' (WaitFor 60 { Test-Path (Join-Path $dataDir 'service.json') })
  ExpectEq 'standard user: orvelctl dns set 9.9.9.9' (AsUser $ctl @('dns', 'set', '9.9.9.9')) 0
  ExpectEq 'standard user: the setting is in config\' `
    ((Get-Content -Raw -LiteralPath (Join-Path $dataDir 'config\custom_dns.txt') -ErrorAction SilentlyContinue) -replace '\s', '') '9.9.9.9'
  & $ctl dns clear | Out-Null
  # Writes where only the service writes are refused.
  $cmd = "$env:SystemRoot\System32\cmd.exe"
  Check 'standard user: cannot write into logs\' `
    ((AsUser $cmd @('/c', "echo x> `"$dataDir\logs\planted.txt`"")) -ne 0 -and -not (Test-Path "$dataDir\logs\planted.txt"))
  Check 'standard user: cannot write into private\' `
    ((AsUser $cmd @('/c', "echo x> `"$dataDir\private\planted.txt`"")) -ne 0 -and -not (Test-Path "$dataDir\private\planted.txt"))
  Check 'standard user: cannot replace service.json' `
    ((AsUser $cmd @('/c', "echo {}> `"$dataDir\service.json`"")) -ne 0)
  ExpectEq 'standard user: orvelctl doctor (every check ok)' (AsUser $ctl @('doctor')) $(if ($engines) { 0 } else { 1 })
  Write-Host (Get-Content -Raw -LiteralPath (Join-Path $scratch 'out.txt') -ErrorAction SilentlyContinue)
} finally {
  & net.exe user $user /delete | Out-Null
  Remove-Item -Recurse -Force -LiteralPath $scratch -ErrorAction SilentlyContinue
}

# ---------------------------------------------------------------------------------------------
Write-Host '== orvel-vpn --self-test'
$selfOut = Join-Path $env:TEMP "orvel-selftest-$PID.txt"
$p = Start-Process -FilePath $desktop -ArgumentList '--self-test' -PassThru -RedirectStandardOutput $selfOut -WindowStyle Hidden
if (-not $p.WaitForExit($SelfTestWait * 1000)) {
  Stop-Process -Id $p.Id -Force -ErrorAction SilentlyContinue
  Fail "orvel-vpn --self-test did not end within $SelfTestWait s"
} else {
  $text = Get-Content -Raw -LiteralPath $selfOut -ErrorAction SilentlyContinue
  Write-Host $text
  Check 'orvel-vpn --self-test: one line per check' ($text -match '(?m)^(ok|FAIL) ') $text
  ExpectEq 'orvel-vpn --self-test: exit code' $p.ExitCode 0
}

Write-Host '== a connect with orvelctl'
if ($engines) {
  ExpectEq 'orvelctl connect' (RunWait $ctl @('connect') 90) 0
  $status = (& $ctl status --json | ConvertFrom-Json)
  ExpectEq 'orvelctl status: running' $status.state 'running'
  Check 'the TUN adapter is up' ($null -ne (Get-NetAdapter -Name 'OrvelVPN' -ErrorAction SilentlyContinue))
  ExpectEq 'orvelctl disconnect' (RunWait $ctl @('disconnect') 60) 0
  Check 'the adapter is gone after the disconnect' `
    (WaitFor 30 { $null -eq (Get-NetAdapter -Name 'OrvelVPN' -ErrorAction SilentlyContinue) })
} else {
  Skip 'connect: this installer has no OrvelRouting.exe and OrvelBypass.exe'
}

# ---------------------------------------------------------------------------------------------
Write-Host '== uninstall without /PURGE: the data folder stays'
Uninstall 'uninstall' @('/S')
Check 'uninstall: data folder kept' (Test-Path (Join-Path $dataDir 'config'))

if ($KeepData) {
  Skip 'uninstall with /PURGE (-KeepData)'
} else {
  Write-Host '== install again, then uninstall with /PURGE'
  Install 'reinstall' @('/S', '/NOAUTOSTART')
  New-Item -ItemType Directory -Force -Path (Join-Path $userDir 'logs') | Out-Null
  Set-Content -LiteralPath (Join-Path $userDir 'logs\ui.log') -Value 'smoke'
  Uninstall 'purge' @('/S', '/PURGE')
  Check 'purge: data folder removed' (WaitFor 60 { -not (Test-Path $dataDir) })
  Check "purge: this account's %LOCALAPPDATA%\OrvelVPN removed" (WaitFor 60 { -not (Test-Path $userDir) })
}

Write-Host "smoke: $script:passed passed, $script:failed failed, $script:skipped skipped"
if ($script:failed -gt 0) { exit 1 }
exit 0
