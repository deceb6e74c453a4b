Console.WriteLine greeting
Console.WriteLine Shout("script")
Sub MAIN
  Console.WriteLine "main after all global code"
End Sub
