# One smoke run of the built tivax.exe against the runner's WebView2 Runtime.
#   smoke.ps1 -Mode dev    the page from the local server, opened at http://localhost:5173 and loaded
#                          from the literal address this user's server listens on (127.0.0.1)
#   smoke.ps1 -Mode prod   the page the build ships, served at tivax://app
# (scheme registration, resource serving, the bridge from the app origin).
# A second copy must find the first; then the first is closed as the close
# button does, and must end with status 0 having made both data folders.
param([Parameter(Mandatory)][ValidateSet('dev', 'prod')][string]$Mode)
$ErrorActionPreference = 'Stop'

$work = Join-Path $env:RUNNER_TEMP "smoke-$Mode"
New-Item -ItemType Directory -Force -Path $work | Out-Null
$results = Join-Path $work 'results.json'
$exe = Resolve-Path 'build/windows-release/tivax.exe'
# A fresh APPDATA, for tivax.exe only.
$appdata = Join-Path $work 'Roaming'
New-Item -ItemType Directory -Force -Path $appdata | Out-Null
$env:APPDATA = $appdata
if ($Mode -eq 'dev') { $env:APP_MODE = 'dev' } else { Remove-Item Env:APP_MODE -ErrorAction SilentlyContinue }

function Start-Tivax([string]$name) {
  $process = Start-Process $exe -PassThru -RedirectStandardOutput "$work\$name.out" -RedirectStandardError "$work\$name.err"
  # Windows PowerShell only keeps ExitCode for a process whose handle was
  # read while it ran; without this it can read back as $null.
  $null = $process.Handle
  return $process
}

function Get-Status($process, [string]$name) {
  if (-not $process.WaitForExit(60000)) { throw "The $name copy did not end within a minute" }
  if ($null -eq $process.ExitCode) { throw "The $name copy's exit status could not be read" }
  return $process.ExitCode
}

$server = Start-Process python -ArgumentList '.github/windows-smoke/server.py', $results -PassThru -NoNewWindow
$first = Start-Tivax 'first'
try {
  $deadline = (Get-Date).AddSeconds(120)
  while (-not (Test-Path $results) -and (Get-Date) -lt $deadline -and -not $first.HasExited) { Start-Sleep -Milliseconds 500 }
  if (-not (Test-Path $results)) { throw "The smoke page posted no results (tivax.exe exited: $($first.HasExited))" }

  $second = Start-Tivax 'second'
  $status = Get-Status $second 'second'
  if ($status -ne 0) { throw "The second copy ended with status $status" }
  $secondLine = (Get-Content "$work\second.out" -Raw).Trim()
  if ($secondLine -ne 'Yes a tivax process was running') { throw "The second copy wrote '$secondLine'" }
} finally {
  # A window close, as the close button does (WM_CLOSE).
  if (-not $first.HasExited) { taskkill /IM tivax.exe | Out-Null; $first.WaitForExit(30000) | Out-Null }
  Stop-Process -Id $server.Id -ErrorAction SilentlyContinue
}
$status = Get-Status $first 'first'
if ($status -ne 0) { throw "tivax.exe ended with status ${status}: $(Get-Content "$work\first.err" -Raw)" }
$firstLine = (Get-Content "$work\first.out" -Raw).Trim()
if ($firstLine -ne 'No tivax process was running') { throw "The first copy wrote '$firstLine'" }
foreach ($folder in 'Tivax', 'WBV_Tivax') {
  if (-not (Test-Path (Join-Path $appdata $folder) -PathType Container)) { throw "$folder was not created under APPDATA" }
}
$origin = if ($Mode -eq 'dev') { 'http://127.0.0.1:5173' } else { 'tivax://app' }
python .github/windows-smoke/check.py $results $origin
if ($LASTEXITCODE -ne 0) { exit $LASTEXITCODE }
