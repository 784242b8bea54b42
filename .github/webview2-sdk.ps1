# Restores the pinned Microsoft.Web.WebView2 package on a hosted Windows
# runner into <output>\Microsoft.Web.WebView2 and checks the .nupkg the
# registry served against the SHA-512 pinned beside the version (the same
# pins scripts/webview2-sdk restores from on Debian).
param([Parameter(Mandatory)] [string] $Output)
$ErrorActionPreference = 'Stop'
$package = 'Microsoft.Web.WebView2'
$version = (Get-Content cmake/webview2-version.txt -Raw).Trim()
$pinned = (Get-Content cmake/webview2-sha512.txt -Raw).Trim()
nuget install $package -Version $version -OutputDirectory $Output -ExcludeVersion -NonInteractive
if ($LASTEXITCODE -ne 0) { throw "webview2-sdk: $package ${version}: nuget install failed ($LASTEXITCODE)" }
$nupkg = Get-ChildItem (Join-Path $Output $package) -Filter *.nupkg | Select-Object -First 1
if (-not $nupkg) { throw "webview2-sdk: $package ${version}: nuget install kept no .nupkg to check" }
$sha512 = [Security.Cryptography.SHA512]::Create()
$stream = [IO.File]::OpenRead($nupkg.FullName)
try { $got = [Convert]::ToBase64String($sha512.ComputeHash($stream)) } finally { $stream.Dispose() }
if ($got -ne $pinned) {
  throw "webview2-sdk: $package ${version}: $($nupkg.Name) does not match the pinned SHA-512 (cmake/webview2-sha512.txt): it hashes to $got"
}
Write-Output "webview2-sdk: $package $version matches the pinned SHA-512"
